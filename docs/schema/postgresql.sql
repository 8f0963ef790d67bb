-- The user tables of a connection definition, PostgreSQL.
CREATE TABLE IF NOT EXISTS Users (
  UserID              VARCHAR(64) PRIMARY KEY,
  UserName            VARCHAR(100) NOT NULL UNIQUE,
  Password            VARCHAR(255) NOT NULL DEFAULT '',   -- a crypt(3) hash ("$6$...", "$y$...") or the password
  AppSecret           TEXT,
  Description         TEXT,
  EnableDelete        BOOLEAN NOT NULL DEFAULT FALSE,
  EnableInsert        BOOLEAN NOT NULL DEFAULT FALSE,
  EnableUpdate        BOOLEAN NOT NULL DEFAULT FALSE,
  EnableDDL           BOOLEAN NOT NULL DEFAULT FALSE,
  CreatedTime         TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  LastUpdated         TIMESTAMP,
  DBAccessMode        INTEGER NOT NULL DEFAULT 0,   -- 0 SQL text, 1 SQL command id, 2 not defined
  CheckSign           BOOLEAN NOT NULL DEFAULT FALSE,
  EnableRepeatedLogin BOOLEAN NOT NULL DEFAULT TRUE,
  MaxRowLimit         INTEGER NOT NULL DEFAULT 0,
  MaxSizeLimit        BIGINT NOT NULL DEFAULT 0,
  MobileNumber        TEXT,
  EnableDeviceLocker  BOOLEAN NOT NULL DEFAULT FALSE,
  DeviceIDs           TEXT,                          -- "name,deviceid;name,deviceid"
  Unavailable         BOOLEAN NOT NULL DEFAULT FALSE,
  Salt                TEXT,
  Token               TEXT
);

CREATE TABLE IF NOT EXISTS SQLCommands (
  SQLCommandID      VARCHAR(64) PRIMARY KEY,
  SQLCommand        TEXT NOT NULL,
  ConnectionDefName VARCHAR(100)
);
