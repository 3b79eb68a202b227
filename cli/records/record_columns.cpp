/*
 * Supplies the column list that the database code turns into its table check and its INSERT, and
 * the names and folder of the SQL files. The order of the list decides which value meets which
 * parameter mark. Each name is also the key looked up in the record, except for upgrade_id, which
 * gets the record's key, and the Record column, which gets the whole line.
 */
#include "cli/records/record_columns.h"

#ifndef VANTOR2_RECORD_SQL_DIR
#define VANTOR2_RECORD_SQL_DIR "sql"
#endif

const std::vector<RecordColumn> &RecordColumns() {
  using K = RecordColumn::Kind;
  // A column added here must also be in the table, or CheckTable returns 1 and the prepared INSERT
  // names a column the database does not know.
  static const std::vector<RecordColumn> columns{
      {K::Text, "upgrade_id"},
      {K::Text, "event"},
      {K::Text, "tool"},
      {K::Text, "tool_version"},
      {K::Text, "host"},
      {K::Text, "station"},
      {K::Json, "tags"},
      {K::Text, "run_id"},
      {K::Text, "port"},
      {K::Text, "device"},
      {K::Text, "by_id"},
      {K::Text, "usb_vendor"},
      {K::Text, "usb_product"},
      {K::Text, "usb_serial"},
      {K::Text, "usb_manufacturer"},
      {K::Text, "usb_product_name"},
      {K::Text, "image"},
      {K::Text, "image_source"},
      {K::Integer, "image_records"},
      {K::Integer, "image_runs"},
      {K::Integer, "program_blocks"},
      {K::Integer, "eeprom_blocks"},
      {K::Text, "image_crc32"},
      {K::Integer, "image_size"},
      {K::Text, "file_crc32"},
      {K::Integer, "file_size"},
      {K::Text, "table_crc32"},
      {K::Text, "sent_crc32"},
      {K::Text, "bootloader_version"},
      {K::Text, "result"},
      {K::Boolean, "ok"},
      {K::Text, "failed_step"},
      {K::Integer, "code"},
      {K::Text, "reason"},
      {K::Text, "line_quality"},
      {K::Boolean, "poor_line"},
      {K::Integer, "line_repeats"},
      {K::Integer, "planned_exchanges"},
      {K::Time, "start_time"},
      {K::Integer, "exchanges"},
      {K::Integer, "exchanges_done"},
      {K::Integer, "repeats"},
      {K::Integer, "bytes_sent"},
      {K::Integer, "wake_up_bytes_sent"},
      {K::Integer, "frame_bytes_sent"},
      {K::Integer, "bytes_received"},
      {K::Text, "pass_reached"},
      {K::Time, "end_time"},
      {K::Number, "duration_s"},
      {K::Integer, "exit_code"},
      {K::Record, "record"},
  };
  return columns;
}

const char *RecordTableSqlFiles() { return "postgresql.sql, sqlserver.sql, sqlite.sql"; }

std::string RecordSqlFolder() { return VANTOR2_RECORD_SQL_DIR; }
