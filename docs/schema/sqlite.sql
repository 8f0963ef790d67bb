-- The user tables of a connection definition, SQLite.
CREATE TABLE IF NOT EXISTS Users (
  UserID              TEXT PRIMARY KEY,
  UserName            TEXT NOT NULL UNIQUE,
  Password            TEXT NOT NULL DEFAULT '',   -- a crypt(3) hash ("$6$...", "$y$...") or the password
  AppSecret           TEXT,
  Description         TEXT,
  EnableDelete        INTEGER NOT NULL DEFAULT 0,
  EnableInsert        INTEGER NOT NULL DEFAULT 0,
  EnableUpdate        INTEGER NOT NULL DEFAULT 0,
  EnableDDL           INTEGER NOT NULL DEFAULT 0,
  CreatedTime         TEXT DEFAULT CURRENT_TIMESTAMP,
  LastUpdated         TEXT,
  DBAccessMode        INTEGER NOT NULL DEFAULT 0,   -- 0 SQL text, 1 SQL command id, 2 not defined
  CheckSign           INTEGER NOT NULL DEFAULT 0,
  EnableRepeatedLogin INTEGER NOT NULL DEFAULT 1,
  MaxRowLimit         INTEGER NOT NULL DEFAULT 0,
  MaxSizeLimit        INTEGER NOT NULL DEFAULT 0,
  MobileNumber        TEXT,
  EnableDeviceLocker  INTEGER NOT NULL DEFAULT 0,
  DeviceIDs           TEXT,                          -- "name,deviceid;name,deviceid"
  Unavailable         INTEGER NOT NULL DEFAULT 0,
  Salt                TEXT,
  Token               TEXT
);

CREATE TABLE IF NOT EXISTS SQLCommands (
  SQLCommandID      TEXT PRIMARY KEY,
  SQLCommand        TEXT NOT NULL,
  ConnectionDefName TEXT
);
