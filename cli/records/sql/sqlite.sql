-- The table of vantor2-cli's result records in SQLite. Run once:
--   sqlite3 line.db < sqlite.sql
-- Times are kept as text, ISO 8601 in UTC with milliseconds, which sorts and compares as time.
-- One column per top-level field of the record (its JSON Schema's names); the whole
-- record, as written, in `record`; upgrade_id is the key, so a record sent twice is one row.
CREATE TABLE vantor2_results (
  upgrade_id TEXT PRIMARY KEY,
  event TEXT NOT NULL,
  tool TEXT NOT NULL,
  tool_version TEXT NOT NULL,
  host TEXT,
  station TEXT,
  tags TEXT,
  run_id TEXT,
  port TEXT,
  device TEXT,
  by_id TEXT,
  usb_vendor TEXT,
  usb_product TEXT,
  usb_serial TEXT,
  usb_manufacturer TEXT,
  usb_product_name TEXT,
  image TEXT,
  image_source TEXT,
  image_records INTEGER,
  image_runs INTEGER,
  program_blocks INTEGER,
  eeprom_blocks INTEGER,
  image_crc32 TEXT,
  image_size INTEGER,
  file_crc32 TEXT,
  file_size INTEGER,
  table_crc32 TEXT,
  sent_crc32 TEXT,
  bootloader_version TEXT,
  result TEXT NOT NULL,
  ok INTEGER NOT NULL,
  failed_step TEXT,
  code INTEGER,
  reason TEXT,
  line_quality TEXT,
  poor_line INTEGER,
  line_repeats INTEGER,
  planned_exchanges INTEGER,
  start_time TEXT NOT NULL,
  exchanges INTEGER,
  exchanges_done INTEGER,
  repeats INTEGER,
  bytes_sent INTEGER,
  wake_up_bytes_sent INTEGER,
  frame_bytes_sent INTEGER,
  bytes_received INTEGER,
  pass_reached TEXT,
  end_time TEXT NOT NULL,
  duration_s REAL,
  exit_code INTEGER,
  record TEXT NOT NULL
);
-- The questions a line asks: since when, at which station, with what result.
CREATE INDEX vantor2_results_start_time ON vantor2_results (start_time);
CREATE INDEX vantor2_results_station ON vantor2_results (station, start_time);
CREATE INDEX vantor2_results_result ON vantor2_results (result, start_time);
