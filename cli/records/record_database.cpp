/*
 * Stores result records in a database table through ODBC and runs text queries on it. Connect sets
 * up the handles that the other calls share, and Disconnect tears them down. Insert splits a
 * record into fields, binds them in the order of RecordColumns to a statement prepared on first
 * use, and after a failure outside a batch asks through Query whether the row is already there.
 * Driver messages go through MaskSecret, with the secret kept from Connect, before the caller gets
 * them.
 */
#include "cli/records/record_database.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <cstring>

#include "cli/records/record_columns.h"
#include "cli/records/record_fields.h"
#include "cli/records/connection_string.h"

struct RecordDatabase::Handles {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT insert = SQL_NULL_HSTMT;  // prepared once per connection
  bool connected = false;
  bool batch = false;  // autocommit off until the batch is committed or abandoned
};

namespace {

bool Good(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

// What the driver said, first SQLSTATE first.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string *firstState = nullptr) {
  std::string out;
  // Each diagnostic becomes "text (SQLSTATE 22001)", joined by "; ", for four at most. The text is
  // still unmasked here, so callers wrap it in MaskSecret.
  for (SQLSMALLINT i = 1; i <= 4; ++i) {
    SQLCHAR state[8] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[1024] = {};
    SQLSMALLINT length = 0;
    if (!Good(SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &length))) break;
    if (i == 1 && firstState != nullptr) *firstState = reinterpret_cast<char *>(state);
    std::string text = reinterpret_cast<char *>(message);
    for (char &c : text)
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!out.empty()) out += "; ";
    out += text + " (SQLSTATE " + reinterpret_cast<char *>(state) + ")";
  }
  return out.empty() ? "no reason given by the driver" : out;
}

// Gives INSERT INTO vantor2_results (upgrade_id, event, ...) VALUES (?, ?, ...). Insert binds
// value i to mark i + 1, so names and marks come from the same walk over RecordColumns.
std::string InsertSql() {
  std::string names, marks;
  for (const RecordColumn &c : RecordColumns()) {
    names += (names.empty() ? "" : ", ") + std::string(c.name);
    marks += marks.empty() ? "?" : ", ?";
  }
  return std::string("INSERT INTO ") + RecordTable + " (" + names + ") VALUES (" + marks + ")";
}

// The SQL type declared for a column's parameter; the value itself is handed over as text. Time
// has no case of its own and ends at SQL_VARCHAR like Text.
SQLSMALLINT SqlType(RecordColumn::Kind kind) {
  switch (kind) {
    case RecordColumn::Kind::Integer: return SQL_BIGINT;
    case RecordColumn::Kind::Number: return SQL_DOUBLE;
    case RecordColumn::Kind::Boolean: return SQL_BIT;
    case RecordColumn::Kind::Json:
    case RecordColumn::Kind::Record: return SQL_LONGVARCHAR;
    case RecordColumn::Kind::Text: break;
  }
  return SQL_VARCHAR;
}

}  // namespace

RecordDatabase::RecordDatabase() : h_(new Handles) {}

RecordDatabase::~RecordDatabase() {
  Disconnect();
  delete h_;
}

bool RecordDatabase::Connected() const { return h_->connected; }

// Each handle is tested and then set back to null, so this also clears up a half-finished Connect,
// and a second call does nothing. ODBC wants the order statement, connection, environment, as a
// parent cannot be freed before its child.
void RecordDatabase::Disconnect() {
  if (h_->insert != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h_->insert);
  h_->insert = SQL_NULL_HSTMT;
  if (h_->connected) SQLDisconnect(h_->dbc);
  h_->connected = false;
  if (h_->dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, h_->dbc);
  h_->dbc = SQL_NULL_HDBC;
  if (h_->env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, h_->env);
  h_->env = SQL_NULL_HENV;
}

// Drops an earlier connection first, so it also serves to reconnect. secret_ is set before the
// driver can say anything, since masking its messages needs it.
int RecordDatabase::Connect(const std::string &driverText, const std::string &secret, std::string &problem) {
  Disconnect();
  secret_ = secret;
  // The ODBC version has to be set between the two allocations: the driver manager refuses a
  // connection handle on an environment without one.
  if (!Good(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h_->env)) ||
      !Good(SQLSetEnvAttr(h_->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) ||
      !Good(SQLAllocHandle(SQL_HANDLE_DBC, h_->env, &h_->dbc))) {
    problem = "the ODBC driver manager could not be set up";
    Disconnect();
    return -1;
  }
  const auto seconds = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(DatabaseTimeoutSeconds));
  // The login time-out counts only when set before connecting. Neither result is checked, so a
  // driver that lacks one of these settings can still connect.
  SQLSetConnectAttr(h_->dbc, SQL_ATTR_LOGIN_TIMEOUT, seconds, 0);
  SQLSetConnectAttr(h_->dbc, SQL_ATTR_CONNECTION_TIMEOUT, seconds, 0);
  std::string text = driverText;
  SQLCHAR out[1024];
  SQLSMALLINT outLength = 0;
  const SQLRETURN r = SQLDriverConnect(h_->dbc, nullptr, reinterpret_cast<SQLCHAR *>(text.data()),
                                       static_cast<SQLSMALLINT>(text.size()), out, sizeof out, &outLength,
                                       SQL_DRIVER_NOPROMPT);
  std::memset(out, 0, sizeof out);  // the completed string may hold the password
  if (!Good(r)) {
    // The diagnostics belong to the dbc handle, so they are read before Disconnect frees it.
    problem = "cannot connect to the database: " + MaskSecret(Diagnostics(SQL_HANDLE_DBC, h_->dbc), secret_);
    Disconnect();
    return -1;
  }
  h_->connected = true;
  return 0;
}

int RecordDatabase::CheckTable(std::string &problem) {
  // Every column asked for, no row read: an error names what is missing.
  std::string names;
  for (const RecordColumn &c : RecordColumns()) names += (names.empty() ? "" : ", ") + std::string(c.name);
  std::vector<QueryRow> rows;
  std::string why;
  if (Query("SELECT " + names + " FROM " + RecordTable + " WHERE 1 = 0", {}, rows, why) == 0) return 0;
  // Still connected (a plain query works): the table or a column is missing.
  std::vector<QueryRow> one;
  std::string again;
  // The probes write their errors to `again`, so the caller gets the first error either way.
  if (Query("SELECT 1", {}, one, again) != 0 && Query("SELECT 1 FROM (VALUES (1)) AS t (x)", {}, one, again) != 0) {
    problem = why;
    return -1;
  }
  problem = why;
  return 1;
}

int RecordDatabase::Query(const std::string &sql, const std::vector<std::string> &params, std::vector<QueryRow> &rows,
                          std::string &problem) {
  rows.clear();
  if (!h_->connected) {
    problem = "not connected";
    return -1;
  }
  SQLHSTMT st = SQL_NULL_HSTMT;
  if (!Good(SQLAllocHandle(SQL_HANDLE_STMT, h_->dbc, &st))) {
    problem = MaskSecret(Diagnostics(SQL_HANDLE_DBC, h_->dbc), secret_);
    return -1;
  }
  SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(DatabaseTimeoutSeconds)),
                 0);
  std::vector<std::string> values = params;
  // ODBC reads bound buffers only when the statement runs, so both vectors have their final size
  // before the first bind and outlive SQLExecDirect. The + 1 below keeps the declared size of an
  // empty text above zero.
  std::vector<SQLLEN> lengths(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    lengths[i] = static_cast<SQLLEN>(values[i].size());
    SQLBindParameter(st, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                     values[i].size() + 1, 0, values[i].data(), lengths[i], &lengths[i]);
  }
  std::string text = sql;
  if (!Good(SQLExecDirect(st, reinterpret_cast<SQLCHAR *>(text.data()), static_cast<SQLINTEGER>(text.size())))) {
    problem = MaskSecret(Diagnostics(SQL_HANDLE_STMT, st), secret_);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return -1;
  }
  SQLSMALLINT columns = 0;
  SQLNumResultCols(st, &columns);
  for (;;) {
    // A statement without a result set has no columns, and SQLFetch on it would be an error, so it
    // counts as finished at once.
    const SQLRETURN f = columns > 0 ? SQLFetch(st) : SQL_NO_DATA;
    if (f == SQL_NO_DATA) break;
    if (!Good(f)) {
      problem = MaskSecret(Diagnostics(SQL_HANDLE_STMT, st), secret_);
      SQLFreeHandle(SQL_HANDLE_STMT, st);
      return -1;
    }
    QueryRow row;
    for (SQLSMALLINT c = 1; c <= columns; ++c) {
      std::string value;
      bool isNull = false;
      // Long values arrive in pieces of up to 4095 bytes plus a terminating zero. For 5000 bytes
      // the first call reports got = 5000, not below 4096, so 4095 are added and the loop goes on;
      // the second reports the remaining 905 and ends it.
      for (;;) {
        char part[4096];
        SQLLEN got = 0;
        const SQLRETURN g = SQLGetData(st, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, part, sizeof part, &got);
        if (g == SQL_NO_DATA) break;
        if (!Good(g)) {
          problem = MaskSecret(Diagnostics(SQL_HANDLE_STMT, st), secret_);
          SQLFreeHandle(SQL_HANDLE_STMT, st);
          return -1;
        }
        if (got == SQL_NULL_DATA) {
          isNull = true;
          break;
        }
        const bool more = g == SQL_SUCCESS_WITH_INFO && (got == SQL_NO_TOTAL || got >= static_cast<SQLLEN>(sizeof part));
        value += more ? std::string(part, sizeof part - 1) : std::string(part);
        if (!more) break;
      }
      row.push_back(isNull ? std::nullopt : std::optional<std::string>(value));
    }
    rows.push_back(std::move(row));
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return 0;
}

// The record is read before the connection is looked at, so a malformed line gives Unreadable, not
// Failed, even without a connection.
InsertOutcome RecordDatabase::Insert(const std::string &line, std::string &problem) {
  RecordFields fields;
  if (ReadRecordFields(line, fields) != 0) {
    problem = "the record is not one JSON object";
    return InsertOutcome::Unreadable;
  }
  if (!h_->connected) {
    problem = "not connected";
    return InsertOutcome::Failed;
  }
  // Prepared at the first insert after a connect and kept until Disconnect. A failed prepare
  // leaves the handle null, so the next call tries again.
  if (h_->insert == SQL_NULL_HSTMT) {
    std::string sql = InsertSql();
    if (!Good(SQLAllocHandle(SQL_HANDLE_STMT, h_->dbc, &h_->insert))) {
      problem = MaskSecret(Diagnostics(SQL_HANDLE_DBC, h_->dbc), secret_);
      h_->insert = SQL_NULL_HSTMT;
      return InsertOutcome::Failed;
    }
    SQLSetStmtAttr(h_->insert, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(DatabaseTimeoutSeconds)), 0);
    if (!Good(SQLPrepare(h_->insert, reinterpret_cast<SQLCHAR *>(sql.data()), static_cast<SQLINTEGER>(sql.size())))) {
      problem = MaskSecret(Diagnostics(SQL_HANDLE_STMT, h_->insert), secret_);
      SQLFreeHandle(SQL_HANDLE_STMT, h_->insert);
      h_->insert = SQL_NULL_HSTMT;
      return InsertOutcome::Failed;
    }
  }
  const std::string key = RecordKey(line, fields);
  std::string whole = line;
  while (!whole.empty() && (whole.back() == '\n' || whole.back() == '\r')) whole.pop_back();
  const std::vector<RecordColumn> &columns = RecordColumns();
  std::vector<std::string> values(columns.size());
  std::vector<SQLLEN> lengths(columns.size());
  // The bindings of the previous call point into vectors that are gone by now, so they are dropped
  // before new ones are made.
  SQLFreeStmt(h_->insert, SQL_RESET_PARAMS);
  for (size_t i = 0; i < columns.size(); ++i) {
    const RecordColumn &c = columns[i];
    bool isNull = false;
    if (std::strcmp(c.name, "upgrade_id") == 0) values[i] = key;
    else if (c.kind == RecordColumn::Kind::Record) values[i] = whole;
    else {
      const RecordField *f = fields.Find(c.name);
      // A field that the record lacks and one that is null both become SQL NULL, through
      // SQL_NULL_DATA in the length slot.
      if (f == nullptr || f->kind == RecordField::Kind::Null) isNull = true;
      else if (f->kind == RecordField::Kind::Bool) values[i] = f->boolean ? "1" : "0";
      else values[i] = f->text;
    }
    lengths[i] = isNull ? SQL_NULL_DATA : static_cast<SQLLEN>(values[i].size());
    const SQLULEN size = values[i].size() + 1;
    const SQLSMALLINT digits = 0;
    SQLBindParameter(h_->insert, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SqlType(c.kind), size,
                     digits, values[i].data(), static_cast<SQLLEN>(values[i].size() + 1), &lengths[i]);
  }
  const SQLRETURN r = SQLExecute(h_->insert);
  if (Good(r)) return InsertOutcome::Committed;
  std::string state;
  // Read at once, because the next ODBC call on this statement clears its diagnostics.
  const std::string said = MaskSecret(Diagnostics(SQL_HANDLE_STMT, h_->insert, &state), secret_);
  SQLFreeStmt(h_->insert, SQL_CLOSE);
  if (h_->batch) {  // the transaction may be spoilt: the caller abandons it
    problem = said;
    return InsertOutcome::Failed;
  }
  // Whether the row is there already (sent before, by this station or another process):
  // asked plainly, which also tells whether the database still answers.
  std::vector<QueryRow> rows;
  std::string why;
  // When even this query fails the connection is closed, so Connected() turns false and the caller
  // has to Connect again. The reason given stays that of the insert.
  if (Query(std::string("SELECT COUNT(*) FROM ") + RecordTable + " WHERE upgrade_id = ?", {key}, rows, why) != 0) {
    problem = said;
    Disconnect();
    return InsertOutcome::Failed;
  }
  // The count comes back as text: "1" means an earlier delivery got in, "0" that the insert failed
  // for another reason.
  if (!rows.empty() && rows[0].size() == 1 && rows[0][0].value_or("0") != "0") return InsertOutcome::AlreadyIn;
  // For example, 22001 (text too long for its column) gives Refused, while 08S01 (link lost) or
  // HYT00 (time-out) gives Failed.
  problem = said;
  // The database answers but took not this row: its values (a data exception, class 22,
  // or a constraint, class 23) are at fault; anything else may pass later.
  if (state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0) return InsertOutcome::Refused;
  return InsertOutcome::Failed;
}

int RecordDatabase::BeginBatch(std::string &problem) {
  if (!h_->connected) {
    problem = "not connected";
    return -1;
  }
  if (!Good(SQLSetConnectAttr(h_->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0))) {
    problem = MaskSecret(Diagnostics(SQL_HANDLE_DBC, h_->dbc), secret_);
    return -1;
  }
  h_->batch = true;
  return 0;
}

int RecordDatabase::CommitBatch(std::string &problem) {
  const SQLRETURN r = SQLEndTran(SQL_HANDLE_DBC, h_->dbc, SQL_COMMIT);
  if (!Good(r)) {
    // The reason is read before AbandonBatch, whose own calls on this handle would replace it.
    problem = MaskSecret(Diagnostics(SQL_HANDLE_DBC, h_->dbc), secret_);
    AbandonBatch();
    return -1;
  }
  SQLSetConnectAttr(h_->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  h_->batch = false;
  return 0;
}

void RecordDatabase::AbandonBatch() {
  if (!h_->connected) return;
  // The rollback has to come first: switching autocommit back on commits a transaction that is
  // still open, which would keep the rows of the abandoned batch.
  SQLEndTran(SQL_HANDLE_DBC, h_->dbc, SQL_ROLLBACK);
  SQLSetConnectAttr(h_->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  h_->batch = false;
}
