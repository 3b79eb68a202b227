-- The table of vantor2-cli's result records in PostgreSQL. Run once, as the table's owner:
--   psql -d line -f postgresql.sql
-- vantor2-cli --log odbc:... only inserts rows; grant its user INSERT and SELECT:
--   GRANT INSERT, SELECT ON vantor2_results TO station;
-- One column per top-level field of the record (its JSON Schema's names); the whole
-- record, as written, in `record`; upgrade_id is the key, so a record sent twice is one row.
CREATE TABLE vantor2_results (
  upgrade_id varchar(64) PRIMARY KEY,
  event text NOT NULL,
  tool text NOT NULL,
  tool_version text NOT NULL,
  host text,
  station text,
  tags text,
  run_id text,
  port text,
  device text,
  by_id text,
  usb_vendor text,
  usb_product text,
  usb_serial text,
  usb_manufacturer text,
  usb_product_name text,
  image text,
  image_source text,
  image_records bigint,
  image_runs bigint,
  program_blocks bigint,
  eeprom_blocks bigint,
  image_crc32 text,
  image_size bigint,
  file_crc32 text,
  file_size bigint,
  table_crc32 text,
  sent_crc32 text,
  bootloader_version text,
  result text NOT NULL,
  ok boolean NOT NULL,
  failed_step text,
  code bigint,
  reason text,
  line_quality text,
  poor_line boolean,
  line_repeats bigint,
  planned_exchanges bigint,
  start_time timestamp with time zone NOT NULL,
  exchanges bigint,
  exchanges_done bigint,
  repeats bigint,
  bytes_sent bigint,
  wake_up_bytes_sent bigint,
  frame_bytes_sent bigint,
  bytes_received bigint,
  pass_reached text,
  end_time timestamp with time zone NOT NULL,
  duration_s double precision,
  exit_code bigint,
  record text NOT NULL
);
-- The questions a line asks: since when, at which station, with what result.
CREATE INDEX vantor2_results_start_time ON vantor2_results (start_time);
CREATE INDEX vantor2_results_station ON vantor2_results (station, start_time);
CREATE INDEX vantor2_results_result ON vantor2_results (result, start_time);
