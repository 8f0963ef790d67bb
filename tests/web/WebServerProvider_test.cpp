// The web provider's parsers and lookups (Range header, content types, virtual directories), the
// kernel-confined file access below a root (links and parent steps that point out), and the
// not-found page archive, and which thread serves what. The HTTP behaviour is driven end to end in
// tests/e2e/test_web*.py.
#include "web/WebServerProvider.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http/Connection.h"
#include "platform/http/Provider.h"
#include "platform/http/Server.h"
#include "server/Global.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/config/TempDir.h"
#include "web/NotFoundPage.h"
#include "web/OpenFileCache.h"
#include "web/RootedPath.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// A private folder with Write (parents made) and "/" for paths inside it.
class TTempFolder : public test::TempDir {
  public:
    fs::path operator/(const std::string& AName) const { return Path() / AName; }
    std::string Str() const { return Path().string() + "/"; }
    void Write(const std::string& AName, const std::string& AContent) const {
        fs::create_directories((Path() / AName).parent_path());
        test::WriteText(File(AName), AContent);
    }
};

std::string ReadAll(const fs::path& APath) {
    return test::ReadText(APath.string());
}

TEST(ParseRangeHeader, Forms) {
    struct Case {
        const char* text;
        const char* unit;
        const char* first;
        const char* last;
    } cases[] = {
        {"bytes=0-", "BYTES", "0", ""},
        {"  Bytes = 10 - 20 ", "BYTES", "10", "20"},
        {"bytes=-100", "BYTES", "", "100"},
        {"bytes=500-100", "BYTES", "500", "100"},
        {"bytes=0-1,5-9,20-", "BYTES", "0", "1"},  // only the first range
        {"bytes=7", "BYTES", "7", ""},             // no "-": first up to ","
        {"bytes=7,9", "BYTES", "7", ""},
        {"items=0-5", "ITEMS", "0", "5"},
        {"bytes", "", "", ""},  // no "=": nothing
        {"", "", "", ""},
        {"bytes=99999999999999999999-", "BYTES", "99999999999999999999", ""},  // kept as text
    };
    for (const auto& c : cases) {
        const TRangeHeader r = ParseRangeHeader(c.text);
        EXPECT_EQ(r.Unit, c.unit) << c.text;
        EXPECT_EQ(r.First, c.first) << c.text;
        EXPECT_EQ(r.Last, c.last) << c.text;
    }
}

TEST(WebServerProviderConfig, ContentTypesFirstEntryWinsAndStarIsTheFallback) {
    TWebServerProvider provider;
    provider.AddContentType("c,pas, asc ,TXT,ini = text/plain");
    provider.AddContentType("txt=text/other");  // already registered: ignored
    provider.AddContentType("no equals sign");
    EXPECT_EQ(provider.ContentTypeOf("a/readme.txt"), "text/plain");
    EXPECT_EQ(provider.ContentTypeOf("README.TXT"), "text/plain");
    EXPECT_EQ(provider.ContentTypeOf("x.asc"), "text/plain");
    EXPECT_EQ(provider.ContentTypeOf("x.png"), "application/octet-stream");
    EXPECT_EQ(provider.ContentTypeOf("dir.txt/file"), "application/octet-stream");
    provider.AddContentType("* = application/x-any");
    EXPECT_EQ(provider.ContentTypeOf("x.png"), "application/x-any");
    EXPECT_EQ(provider.ContentTypeOf("noextension"), "application/x-any");
    provider.ClearContentTypes();
    EXPECT_EQ(provider.ContentTypeOf("a.txt"), "application/octet-stream");
}

TEST(WebServerProviderConfig, VirtualDirectoriesAndIndexPages) {
    const std::string savedRoot = TGlobal::DocumentRootFolder;
    TGlobal::DocumentRootFolder = "/srv/www/";
    TWebServerProvider provider;
    provider.AddVirtualDirectories("/srv/img/../img|\\img");
    provider.AddVirtualDirectories("/srv/other|/img/");  // the same prefix again: ignored
    provider.AddVirtualDirectories("/srv/none");         // no "|": ignored
    provider.AddVirtualDirectories("relative|/rel|ignored third part");
    struct Case {
        const char* path;
        std::string root;
        const char* rest;
    } cases[] = {
        {"/img/A.PNG", "/srv/img/", "a.png"},
        {"/site/IMG/b.png", "/srv/img/", "/siteb.png"},  // every occurrence of the prefix goes
        {"/rel/x", (fs::current_path() / "relative/").string(), "x"},
        {"/index.html", "/srv/www/", "/index.html"},
    };
    for (const auto& c : cases) {
        std::string path = c.path;
        EXPECT_EQ(provider.ResolveDocumentRoot(path), c.root) << c.path;
        EXPECT_EQ(path, c.rest) << c.path;
    }
    provider.AddIndexPage("  default.html ");
    provider.AddIndexPage("   ");
    provider.AddIndexPage("index.html");
    EXPECT_EQ(provider.IndexPages(), (std::vector<std::string>{"default.html", "index.html"}));
    TGlobal::DocumentRootFolder = savedRoot;
}

TEST(NormalizeRelative, Forms) {
    struct Case {
        std::string name;
        std::optional<std::string> normal;
    } cases[] = {
        {"", ""},
        {"/", ""},
        {"a/b", "a/b"},
        {"/a//b/./c/", "a/b/c/"},
        {"a/../b", "b"},
        {"a/..", ""},
        {"..", std::nullopt},
        {"../a", std::nullopt},
        {"a/../../b", std::nullopt},
        {"/../etc/passwd", std::nullopt},
        {"..\\..\\x", "..\\..\\x"},  // a backslash is an ordinary byte of a name here
        {"...", "..."},
        {std::string("a\0b", 3), std::nullopt},
        {std::string(256, 'x'), std::nullopt},
        {std::string(255, 'x'), std::string(255, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeRelative(c.name), c.normal) << c.name;
}

// A root with links that point out of it: nothing outside is read, listed, written or removed.
TEST(RootedFolder, LinksThatPointOutsideAreRefused) {
    TTempFolder temp;
    temp.Write("outside/canary.txt", "secret");
    temp.Write("root/inside.txt", "inside");
    temp.Write("root/sub/deep.txt", "deep");
    fs::create_directory_symlink(temp / "outside", temp / "root/dirlink");
    fs::create_symlink(temp / "outside/canary.txt", temp / "root/filelink");
    fs::create_symlink("../outside/canary.txt", temp / "root/rellink");
    fs::create_symlink("inside.txt", temp / "root/innerlink");
    TRootedFolder root((temp / "root").string());
    ASSERT_TRUE(root.Valid());

    for (const char* name : {"dirlink/canary.txt", "filelink", "rellink", "../outside/canary.txt",
                             "sub/../../outside/canary.txt"}) {
        EXPECT_FALSE(root.Open(name, O_RDONLY).Valid()) << name;
        EXPECT_FALSE(root.IsFile(name)) << name;
        EXPECT_FALSE(root.Open(name, O_WRONLY | O_CREAT).Valid()) << name;
        EXPECT_FALSE(root.CopyFile(name, "stolen.txt")) << name;
    }
    for (const char* name : {"dirlink/canary.txt", "../outside/canary.txt", "sub/../../outside/canary.txt"})
        EXPECT_FALSE(root.Rename(name, "moved.txt")) << name;
    EXPECT_FALSE(root.Rename("inside.txt", "dirlink/moved.txt"));
    EXPECT_FALSE(root.Open(std::string("/") + (temp / "outside/canary.txt").string(), O_RDONLY).Valid());
    EXPECT_TRUE(root.Open("innerlink", O_RDONLY).Valid());  // a link that stays inside works
    EXPECT_FALSE(root.MakeDirectories("dirlink/made"));
    EXPECT_FALSE(root.ReplaceFile("dirlink/new.txt", [](int) { return true; }));
    EXPECT_FALSE(root.Walk("dirlink", true, [](const TRootedEntry&) {}));

    std::vector<std::string> listed;
    ASSERT_TRUE(root.Walk("", true, [&](const TRootedEntry& e) { listed.push_back(e.RelativeName); }));
    EXPECT_EQ(listed, (std::vector<std::string>{"innerlink", "inside.txt", "sub", "sub/deep.txt"}));

    // Removing a link removes the link, never what it points to.
    EXPECT_TRUE(root.RemoveFile("filelink"));
    EXPECT_TRUE(root.RemoveTree("dirlink/"));
    EXPECT_TRUE(root.Rename("rellink", "renamed-link"));  // the link moves; its target stays
    EXPECT_EQ(ReadAll(temp / "outside/canary.txt"), "secret");
    EXPECT_TRUE(fs::exists(temp / "outside"));
    EXPECT_TRUE(root.RemoveTree("sub"));
    EXPECT_FALSE(fs::exists(temp / "root/sub"));
}

TEST(RootedFolder, ReplaceFileKeepsTheOldContentWhenTheCheckFails) {
    TTempFolder temp;
    temp.Write("root/a.txt", "good copy");
    TRootedFolder root((temp / "root").string());
    EXPECT_FALSE(root.ReplaceFile(
        "a.txt", [](int AFd) { return WriteAllAt(AFd, "damaged", 0); }, [](int) { return false; }));
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(ReadAll(temp / "root/a.txt"), "good copy");
    EXPECT_EQ(std::distance(fs::directory_iterator(temp / "root"), fs::directory_iterator()), 1)
        << "the temporary file is gone";
    EXPECT_TRUE(root.ReplaceFile(
        "a.txt", [](int AFd) { return WriteAllAt(AFd, "new", 0); },
        [](int AFd) { return FdMD5(AFd) == MD5Text("new"); }));
    EXPECT_EQ(ReadAll(temp / "root/a.txt"), "new");
}

TEST(NotFoundPage, BuiltInArchiveUnpacksOnceAndDamageIsReported) {
    const auto members = ReadZipArchive(NotFoundPageArchive());
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].Name, "index.html");
    EXPECT_NE(members[0].Data.find("404"), std::string::npos);

    TTempFolder temp;
    EXPECT_TRUE(EnsureNotFoundPage(temp.Str()));
    EXPECT_EQ(ReadAll(temp / "404/index.html"), members[0].Data);
    temp.Write("404/index.html", "site's own page");
    EXPECT_FALSE(EnsureNotFoundPage(temp.Str()));  // an existing page is kept
    EXPECT_EQ(ReadAll(temp / "404/index.html"), "site's own page");

    std::string damaged(NotFoundPageArchive());
    damaged[40] ^= 0x55;  // inside the deflated data
    EXPECT_THROW(ReadZipArchive(damaged), std::runtime_error);
    for (std::size_t cut : {std::size_t{0}, std::size_t{21}, damaged.size() / 2})
        EXPECT_THROW(ReadZipArchive(std::string_view(NotFoundPageArchive()).substr(0, cut)),
                     std::runtime_error);
    // A directory entry that declares a 4 GiB member is refused before anything that size is allocated.
    std::string oversized(NotFoundPageArchive());
    const auto entry = oversized.find("PK\x01\x02");
    ASSERT_NE(entry, std::string::npos);
    oversized.replace(entry + 24, 4, "\xF0\xFF\xFF\xFF");
    try {
        ReadZipArchive(oversized);
        ADD_FAILURE() << "an oversized member was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("index.html"), std::string::npos) << e.what();
    }
}

// Takes "/hold" and keeps the pool's thread in its DataReceived until Release().
struct THoldProvider : http::Provider {
    bool CheckMayBlock() const override { return false; }
    bool CheckRequest(http::Connection& c) override { return c.Path() == "/hold"; }
    void DataReceived(http::Connection& c) override {
        Entered.set_value();
        Released.wait();
        c.Write("held");
    }
    void Release() {
        std::call_once(ReleasedOnce, [this] { ReleaseSignal.set_value(); });
    }
    std::promise<void> Entered, ReleaseSignal;
    std::shared_future<void> Released = ReleaseSignal.get_future().share();
    std::once_flag ReleasedOnce;
};

// The process-wide document root, set for one test and put back after it.
struct TDocumentRoot {
    explicit TDocumentRoot(const fs::path& ARoot) : Saved(TGlobal::DocumentRootFolder) {
        TGlobal::DocumentRootFolder = ARoot.string() + "/";
    }
    ~TDocumentRoot() { TGlobal::DocumentRootFolder = Saved; }
    std::string Saved;
};

// A server on a free loopback port with one network thread.
http::ServerOptions OneNetworkThread() {
    http::ServerOptions options;
    options.bindAddress = "127.0.0.1";
    options.port = 0;
    options.ioThreads = 1;
    return options;
}

// The root's descriptor is kept for a second: a root that could not be opened is tried again by
// the next request, and one that was replaced is served from its new folder after that second.
TEST(WebServerProviderRoot, AMissingRootIsRetriedAtOnceAReplacedOneAfterASecond) {
    TTempFolder top;
    const fs::path www = top / "www";
    const TDocumentRoot documentRoot(www);
    http::Server server(OneNetworkThread());
    TWebServerProvider web;
    web.Attach(server);
    ASSERT_TRUE(server.Start());
    const auto get = [&] {
        TRawClient c(server.LocalPort());
        c.Send("GET /a.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        const std::string answer = c.ReadResponse();
        const auto end = answer.find("\r\n\r\n");
        return answer.size() < 12 ? answer : answer.substr(9, 3) + " " + answer.substr(end + 4);
    };
    EXPECT_EQ(get().substr(0, 3), "404");
    top.Write("www/a.txt", "first");
    EXPECT_EQ(get(), "200 first");
    fs::rename(www, top / "old");
    top.Write("www/a.txt", "second");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(get(), "200 second");
    server.Stop();
}

// What the cache keeps: plain regular files up to its limit (the oldest go first), never a name
// reached through a link or a folder; a change anywhere it watches empties it.
TEST(OpenFileCache, KeepsPlainFilesUpToItsLimitAndEmptiesOnAChange) {
    TTempFolder top;
    for (const char* name : {"a", "b", "c", "d/e"}) top.Write(std::string("www/") + name, name);
    fs::create_symlink("a", top / "www/link");
    const auto folder = std::make_shared<const TRootedFolder>((top / "www").string());
    TOpenFileCache cache(2);
    struct stat st {};
    bool known = false;
    const auto a = cache.Open(folder, "a", st, known);
    ASSERT_TRUE(a && known);
    EXPECT_EQ(st.st_size, 1);
    EXPECT_EQ(cache.Open(folder, "a", st, known), a);  // the same open file
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_TRUE(cache.Open(folder, "link", st, known));  // served, not kept
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_FALSE(cache.Open(folder, "d", st, known));  // a folder: its status for the caller
    EXPECT_TRUE(known && S_ISDIR(st.st_mode));
    EXPECT_FALSE(cache.Open(folder, "missing", st, known));
    EXPECT_FALSE(known);
    EXPECT_EQ(cache.Size(), 1u);
    cache.Open(folder, "b", st, known);
    cache.Open(folder, "d/e", st, known);
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_NE(cache.Open(folder, "a", st, known), a);  // "a" went first
    test::WriteText((top / "www/a").string(), "changed");
    EXPECT_EQ(cache.Open(folder, "a", st, known)->Status.st_size, 7);
    EXPECT_EQ(cache.Size(), 1u);  // "d/e" went with the change
}

// A network thread keeps the files it answered open; every kind of change to a kept file, its name
// or a folder on its way is served by the very next request, without a pause.
TEST(WebServerProviderFiles, AKeptFileIsServedFreshRightAfterAnyChange) {
    TTempFolder top;
    const fs::path www = top / "www";
    top.Write("www/a.txt", "first");
    top.Write("www/sub/b.txt", "inner");
    top.Write("www/c.txt", "other");
    fs::create_symlink("a.txt", www / "link.txt");
    const TDocumentRoot documentRoot(www);
    http::Server server(OneNetworkThread());
    TWebServerProvider web;
    web.Attach(server);
    ASSERT_TRUE(server.Start());
    TRawClient c(server.LocalPort());  // one keep-alive connection: always the same thread
    const auto get = [&](const std::string& APath, const std::string& AHeader = "ETag") {
        c.Send("GET /" + APath + " HTTP/1.1\r\nHost: t\r\n\r\n");
        const std::string answer = c.ReadResponse();
        const auto end = answer.find("\r\n\r\n");
        if (answer.size() < 12 || end == std::string::npos) return answer;
        const auto at = answer.find("\r\n" + AHeader + ": ");
        const std::string value =
            at == std::string::npos || at > end ? "" : answer.substr(at + AHeader.size() + 4, answer.find("\r\n", at + 2) - at - AHeader.size() - 4);
        return answer.substr(9, 3) + " " + answer.substr(end + 4) + " " + value;
    };
    const auto body = [&](const std::string& APath) {
        const std::string answer = get(APath);
        return answer.substr(0, answer.rfind(' '));
    };
    const auto sameSize = [](const fs::path& APath, const std::string& AText) {
        std::fstream f(APath, std::ios::in | std::ios::out | std::ios::binary);  // written in place
        f.write(AText.data(), static_cast<std::streamsize>(AText.size()));
    };
    struct Step {
        const char* what;
        std::string path;
        std::function<void()> change;
        std::string expected;
    } steps[] = {
        {"written in place, same size", "a.txt", [&] { sameSize(www / "a.txt", "FIRST"); }, "200 FIRST"},
        {"grown", "a.txt", [&] { test::WriteText((www / "a.txt").string(), "longer now"); }, "200 longer now"},
        {"truncated", "a.txt", [&] { fs::resize_file(www / "a.txt", 4); }, "200 long"},
        {"replaced by a rename", "a.txt",
         [&] {
             top.Write("new.txt", "renamed over");
             fs::rename(top / "new.txt", www / "a.txt");
         },
         "200 renamed over"},
        {"removed", "a.txt", [&] { fs::remove(www / "a.txt"); }, "404"},
        {"made again", "a.txt", [&] { top.Write("www/a.txt", "back"); }, "200 back"},
        {"its folder replaced", "sub/b.txt",
         [&] {
             fs::rename(www / "sub", top / "oldsub");
             top.Write("www/sub/b.txt", "new folder");
         },
         "200 new folder"},
        {"a link retargeted", "link.txt",
         [&] {
             fs::remove(www / "link.txt");
             fs::create_symlink("c.txt", www / "link.txt");
         },
         "200 other"},
        {"the link's target written", "link.txt", [&] { test::WriteText((www / "c.txt").string(), "changed"); },
         "200 changed"},
    };
    for (const auto& step : steps) {
        body(step.path);
        body(step.path);  // kept by now
        step.change();
        const std::string answer = body(step.path);
        EXPECT_EQ(answer.substr(0, step.expected.size()), step.expected) << step.what;
    }
    // A new modification time alone gives new validators.
    const std::string etag = get("c.txt", "ETag"), modified = get("c.txt", "Last-Modified");
    fs::last_write_time(www / "c.txt", fs::last_write_time(www / "c.txt") - std::chrono::hours(1));
    EXPECT_NE(get("c.txt", "ETag"), etag);
    EXPECT_NE(get("c.txt", "Last-Modified"), modified);
    server.Stop();
}

// A file's answers (whole in several pieces, a range, HEAD, the not-found page) are served while
// the pool's only thread is held, with no hand-off to the pool; an upload still goes there.
TEST(WebServerProviderThreads, FilePiecesStayOnTheNetworkThreadUploadsGoToThePool) {
    TTempFolder root;
    std::string big(3 * kFilePieceSize + 1000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    root.Write("www/big.txt", big);
    root.Write("www/404/index.html", "not here");
    fs::create_directories(root / "up");
    const TDocumentRoot documentRoot(root / "www");

    http::ServerOptions options = OneNetworkThread();
    options.workerThreadsMax = 1;
    http::Server server(options);
    auto hold = std::make_shared<THoldProvider>();
    server.Attach(hold, 500);
    TWebServerProvider web;
    web.SetUploadFilePath((root / "up").string() + "/");
    web.Attach(server);
    ASSERT_TRUE(server.Start());
    const std::uint16_t port = server.LocalPort();
    struct TLet {
        THoldProvider& Hold;
        ~TLet() { Hold.Release(); }
    } let{*hold};  // released however the test ends, before the server goes

    TRawClient held(port);
    held.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
    hold->Entered.get_future().wait();
    const std::uint64_t handOffs = server.PoolHandOffs();
    {
        struct TCase {
            std::string request;
            int status;
            std::string body;
        };
        const TCase cases[] = {
            {"GET /big.txt HTTP/1.1\r\nHost: t\r\n\r\n", 200, big},
            {"GET /big.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=64000-130000\r\n\r\n", 206,
             big.substr(64000, 66001)},
            {"GET /big.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=-10\r\n\r\n", 206, big.substr(big.size() - 10)},
            {"GET /nothing.txt HTTP/1.1\r\nHost: t\r\n\r\n", 404, "not here"},
            // HEAD: the header only (the close ends the answer for the reader).
            {"HEAD /big.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200, ""},
        };
        for (const TCase& tc : cases) {
            TRawClient c(port);
            c.Send(tc.request);
            const std::string answer = c.ReadResponse();  // empty after 5 s without an answer
            const auto end = answer.find("\r\n\r\n");
            ASSERT_NE(end, std::string::npos) << tc.request << " was not answered while the pool was busy";
            EXPECT_EQ(answer.substr(9, 3), std::to_string(tc.status)) << tc.request;
            EXPECT_TRUE(answer.substr(end + 4) == tc.body) << tc.request << ": the body differs";
            if (tc.request.starts_with("HEAD")) {
                EXPECT_NE(answer.find("Content-Length: " + std::to_string(big.size())), std::string::npos);
            }
        }
    }
    EXPECT_EQ(server.PoolHandOffs(), handOffs) << "a file answer crossed to the pool";
    hold->Release();
    EXPECT_NE(held.ReadResponse().find("held"), std::string::npos);

    const std::uint64_t beforeUpload = server.PoolHandOffs();
    TRawClient up(port);
    up.Send("POST /upload?file=up.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
    const std::string answer = up.ReadResponse();
    EXPECT_NE(answer.find("\"status\":0"), std::string::npos) << answer;
    EXPECT_EQ(ReadAll(root / "up/up.txt"), "hello");
    EXPECT_GT(server.PoolHandOffs(), beforeUpload) << "the upload was not written on the pool";
    server.Stop();
}

}  // namespace
}  // namespace tessel
