-- The WeChat tables of the module's connection definition, PostgreSQL.
CREATE TABLE IF NOT EXISTS wechat_account (
  account_id            BIGSERIAL PRIMARY KEY,
  name                  TEXT NOT NULL UNIQUE,         -- what the remote functions call AccountName
  appid                 TEXT NOT NULL UNIQUE,
  appsecret             TEXT NOT NULL,
  token                 TEXT,                          -- the message server's token
  encoding_aes_key      TEXT,
  primary_industry_id   INTEGER NOT NULL DEFAULT 0,
  secondary_industry_id INTEGER NOT NULL DEFAULT 0,
  wechat_id             TEXT,
  server                TEXT,
  access_token          TEXT,                          -- kept renewed by the server
  expire_time           TIMESTAMP,
  modified              TIMESTAMP,
  remark                TEXT,
  available             INTEGER NOT NULL DEFAULT 1,   -- 1: the server renews its access token
  type                  INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS wechat_user (
  userid          BIGSERIAL PRIMARY KEY,
  account_id      BIGINT NOT NULL,
  openid          TEXT NOT NULL,
  nickname        TEXT,
  country         TEXT,
  province        TEXT,
  city            TEXT,
  sex             INTEGER NOT NULL DEFAULT 0,
  language        TEXT,
  headimgurl      TEXT,
  groupid         INTEGER NOT NULL DEFAULT 0,
  tagid_list      TEXT,                               -- tag ids separated by ","
  subscribe       INTEGER NOT NULL DEFAULT 1,
  subscribe_time  BIGINT NOT NULL DEFAULT 0,         -- Unix seconds
  subscribe_scene TEXT,
  unionid         TEXT,
  qr_scene        INTEGER NOT NULL DEFAULT 0,
  qr_scene_str    TEXT,
  blocked         INTEGER NOT NULL DEFAULT 0,
  remark          TEXT,
  modified        TIMESTAMP,
  UNIQUE (account_id, openid)
);

CREATE TABLE IF NOT EXISTS wechat_group (
  account_id BIGINT NOT NULL,
  id         INTEGER NOT NULL,
  name       TEXT NOT NULL,
  count      INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, id)
);

CREATE TABLE IF NOT EXISTS wechat_template (
  template_id      TEXT NOT NULL,
  account_id       BIGINT NOT NULL,
  title            TEXT,
  primary_industry TEXT,
  deputy_industry  TEXT,
  content          TEXT,
  example          TEXT,
  modified         TIMESTAMP,
  PRIMARY KEY (account_id, template_id)
);

CREATE TABLE IF NOT EXISTS wechat_industry (
  industry_id        INTEGER PRIMARY KEY,
  primary_industry   TEXT NOT NULL,
  secondary_industry TEXT NOT NULL
);
