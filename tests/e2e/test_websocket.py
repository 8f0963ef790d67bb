"""WebSocket clients of NimboConsole: greeting, news of new clients, the client list and pushed
messages (python3-websockets), and the /time page."""
import asyncio
import json
import unittest
import urllib.request

import websockets

from nimbo import Nimbo


async def receive(ws, timeout=10):
    return await asyncio.wait_for(ws.recv(), timeout)


class WebSocketClients(unittest.TestCase):
    def test_greeting_client_list_and_pushes(self):
        with Nimbo() as server:
            server.wait_started()
            asyncio.run(self.scenario(server))
            self.assertEqual(server.stop(), 0, server.output())

    async def scenario(self, server):
        uri = "ws://127.0.0.1:%d/WebSocket" % server.port
        async with websockets.connect(uri, open_timeout=10) as first:
            self.assertEqual(await receive(first), "Hello, Web Socket Client!")
            async with websockets.connect(uri, open_timeout=10) as second:
                self.assertEqual(await receive(second), "Hello, Web Socket Client!")
                port = second.local_address[1]
                self.assertEqual(await receive(first), "New Client from 127.0.0.1:%d Connected!" % port)

                loop = asyncio.get_running_loop()
                call = lambda *a: loop.run_in_executor(None, server.call, *a)
                clients, error, _ = await call("GetClients", {"ClientTypes": "2"})
                self.assertIsNone(error)
                self.assertEqual(len(clients), 2, clients)
                self.assertTrue(all(json.loads(c)["FIsWebSocket"] for c in clients.values()))
                plain, _, _ = await call("GetClients", {"ClientTypes": "1"})
                self.assertNotIn(str(port), "".join(json.loads(c)["FPort"] for c in plain.values()))

                client_id = "127001%d" % port
                sent, error, _ = await call("SendMessage", {"ClientID": client_id, "Message": "只给你"})
                self.assertEqual((sent, error), (1, None))
                self.assertEqual(await receive(second), "只给你")

                reached, _, _ = await call("SendMessage", {"Message": "to all"})
                self.assertEqual(reached, 2)
                self.assertEqual(await receive(first), "to all")
                self.assertEqual(await receive(second), "to all")

    def test_time_page(self):
        with Nimbo() as server:
            server.wait_started()
            with urllib.request.urlopen(server.url("/time"), timeout=10) as response:
                self.assertTrue(response.read().decode("utf-8").startswith("Date & Time: "))
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
