-- The table of vantor2-cli's result records in SQL Server. Run once, as the table's owner:
--   sqlcmd -d line -i sqlserver.sql
-- vantor2-cli --log odbc:... only inserts rows; grant its user INSERT and SELECT:
--   GRANT INSERT, SELECT ON vantor2_results TO station;
-- One column per top-level field of the record (its JSON Schema's names); the whole
-- record, as written, in `record`; upgrade_id is the key, so a record sent twice is one row.
CREATE TABLE vantor2_results (
  upgrade_id varchar(64) PRIMARY KEY,
  event nvarchar(1000) NOT NULL,
  tool nvarchar(1000) NOT NULL,
  tool_version nvarchar(1000) NOT NULL,
  host nvarchar(1000),
  station nvarchar(200),
  tags nvarchar(max),
  run_id nvarchar(1000),
  port nvarchar(400),
  device nvarchar(1000),
  by_id nvarchar(1000),
  usb_vendor nvarchar(1000),
  usb_product nvarchar(1000),
  usb_serial nvarchar(1000),
  usb_manufacturer nvarchar(1000),
  usb_product_name nvarchar(1000),
  image nvarchar(1000),
  image_source nvarchar(1000),
  image_records bigint,
  image_runs bigint,
  program_blocks bigint,
  eeprom_blocks bigint,
  image_crc32 nvarchar(1000),
  image_size bigint,
  file_crc32 nvarchar(1000),
  file_size bigint,
  table_crc32 nvarchar(1000),
  sent_crc32 nvarchar(1000),
  bootloader_version nvarchar(1000),
  result nvarchar(100) NOT NULL,
  ok bit NOT NULL,
  failed_step nvarchar(1000),
  code bigint,
  reason nvarchar(1000),
  line_quality nvarchar(1000),
  poor_line bit,
  line_repeats bigint,
  planned_exchanges bigint,
  start_time datetimeoffset(3) NOT NULL,
  exchanges bigint,
  exchanges_done bigint,
  repeats bigint,
  bytes_sent bigint,
  wake_up_bytes_sent bigint,
  frame_bytes_sent bigint,
  bytes_received bigint,
  pass_reached nvarchar(1000),
  end_time datetimeoffset(3) NOT NULL,
  duration_s float,
  exit_code bigint,
  record nvarchar(max) NOT NULL
);
-- The questions a line asks: since when, at which station, with what result.
CREATE INDEX vantor2_results_start_time ON vantor2_results (start_time);
CREATE INDEX vantor2_results_station ON vantor2_results (station, start_time);
CREATE INDEX vantor2_results_result ON vantor2_results (result, start_time);
