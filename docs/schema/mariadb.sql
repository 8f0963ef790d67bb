-- The user tables of a connection definition, MariaDB and MySQL.
CREATE TABLE IF NOT EXISTS Users (
  UserID              VARCHAR(64) PRIMARY KEY,
  UserName            VARCHAR(100) NOT NULL UNIQUE,
  Password            VARCHAR(255) NOT NULL DEFAULT '',   -- a crypt(3) hash ("$6$...", "$y$...") or the password
  AppSecret           VARCHAR(255),
  Description         VARCHAR(255),
  EnableDelete        BOOLEAN NOT NULL DEFAULT 0,
  EnableInsert        BOOLEAN NOT NULL DEFAULT 0,
  EnableUpdate        BOOLEAN NOT NULL DEFAULT 0,
  EnableDDL           BOOLEAN NOT NULL DEFAULT 0,
  CreatedTime         DATETIME DEFAULT CURRENT_TIMESTAMP,
  LastUpdated         DATETIME,
  DBAccessMode        INTEGER NOT NULL DEFAULT 0,   -- 0 SQL text, 1 SQL command id, 2 not defined
  CheckSign           BOOLEAN NOT NULL DEFAULT 0,
  EnableRepeatedLogin BOOLEAN NOT NULL DEFAULT 1,
  MaxRowLimit         INTEGER NOT NULL DEFAULT 0,
  MaxSizeLimit        BIGINT NOT NULL DEFAULT 0,
  MobileNumber        VARCHAR(255),
  EnableDeviceLocker  BOOLEAN NOT NULL DEFAULT 0,
  DeviceIDs           TEXT,                          -- "name,deviceid;name,deviceid"
  Unavailable         BOOLEAN NOT NULL DEFAULT 0,
  Salt                VARCHAR(255),
  Token               TEXT
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS SQLCommands (
  SQLCommandID      VARCHAR(64) PRIMARY KEY,
  SQLCommand        TEXT NOT NULL,
  ConnectionDefName VARCHAR(100)
) DEFAULT CHARSET=utf8mb4;
