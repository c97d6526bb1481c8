#pragma once
// A thin RAII layer over SQLite's C interface: a database handle, prepared
// statements with numbered binds, stepping, and a transaction guard. Every
// spool and registry operation goes through it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tamsel::sqlite {

// SQLite's result code with its message. `code` is 0 for a failure that did
// not come from SQLite (a folder that could not be created, say).
struct DbError {
  int code = 0;
  std::string message;
  friend bool operator==(const DbError&, const DbError&) = default;
};

template <class T>
using DbResult = std::expected<T, DbError>;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter ?index. A failed bind is reported by the next step().
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view value);

  // Advances one row: true while a row is ready, false once done.
  DbResult<bool> step();
  // Steps to the end, ignoring any rows.
  DbResult<void> run();
  // Makes the statement ready to run again with new binds.
  void reset();

  // Typed reads of the current row; nothing when the column holds another
  // type (SQLite stores any type in any column).
  std::optional<std::int64_t> column_int64(int column) const;
  std::optional<std::string> column_text(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_error_ = 0;
};

struct WalLength;

class Database {
 public:
  // Opens `file` for reading and writing, creating it when missing. A link
  // anywhere in its path is refused, so a caller resolves the links it
  // trusts (its root's) before. A failure to open names the file and why.
  static DbResult<Database> open(const std::filesystem::path& file);
  // Opens an existing `file` for reading only, and writes nothing on the
  // disk: with its WAL and index beside it (as open_shared leaves them) it
  // reads through them; without them the file alone holds every commit, and
  // it is read as it stands. It waits for nothing: a WAL that it cannot read
  // read-only fails it at once, as a locking protocol error where a writer
  // killed within its first commit left it half-made (is_half_made_wal), as
  // busy where another connection holds a lock.
  static DbResult<Database> open_read_only(const std::filesystem::path& file);
  // Opens an existing `file` to read and write, never creating it, and makes
  // its WAL whole: checkpointed and cut back to nothing, so that the
  // read-only readers read it again. The checkpoint waits on no other
  // connection: one in its way leaves it to a later commit, and the
  // connection reads all the same. Fails where the file cannot be opened to
  // write (a read-only disk, a file of another user).
  static DbResult<Database> open_mended(const std::filesystem::path& file);
  // Opens an existing `file` to read as the look-ups of a shared database
  // do: read-only (open_read_only) while it reads so, writing nothing; when
  // its WAL does not read so, at once through a connection that writes,
  // which makes a half-made WAL whole (open_mended) or waits its turn for a
  // lock another connection holds; where none can be had, from the file
  // alone, as it stands.
  static DbResult<Database> open_to_look_up(const std::filesystem::path& file);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs statements that return no rows the caller wants (rows are skipped).
  DbResult<void> exec(const char* sql);
  DbResult<Statement> prepare(std::string_view sql);

  // PRAGMA user_version: the schema version the program keeps in the file.
  DbResult<std::int64_t> user_version();
  DbResult<void> set_user_version(std::int64_t version);
  // The columns of `table`, in their order.
  DbResult<std::vector<std::string>> columns(std::string_view table);

  // The WAL and its index stay beside the file when the last connection
  // closes, and the closing connection makes no checkpoint: a commit
  // checkpoints the WAL, and cuts it back to nothing, only once it holds
  // kCheckpointPages pages. A writer pays for the flush of its own commit
  // and little else, and a later reader needs no disk space to open it.
  void keep_wal_between_connections();
  // From now on, the WAL is checkpointed once it holds `pages` pages
  // (kCheckpointPages unless said otherwise), and at once when it holds
  // them already. A connection that makes many commits in a row lets them
  // pile up in a long WAL, and cuts it back when it is done.
  void checkpoint_after(int pages);

 private:
  explicit Database(sqlite3* db);
  // The file alone, read-only and as an unchanging file: no lock, no WAL.
  static DbResult<Database> open_alone(const std::filesystem::path& file);
  // An existing `file` to read and write, its WAL kept between connections;
  // a file that can only be read fails.
  static DbResult<Database> open_writable(const std::filesystem::path& file);
  // `name` as SQLite takes it (a file or a URI), through the VFS `vfs`;
  // `file` names it in a failure.
  static DbResult<Database> open_with(const std::string& name, int flags, const std::string& file,
                                      const char* vfs);
  sqlite3* db_ = nullptr;
  std::unique_ptr<WalLength> wal_;  // where the WAL hook keeps its count
};

// SQLite found the file is not a database, or a damaged one (a busy lock or
// a missing table is no such thing): no other connection reads it better.
bool is_unreadable_database(const DbError& error);

// A statement named a table that the file does not hold.
bool is_missing_table(const DbError& error);

// A read-only reader's failure on a WAL whose header matches no commit (a
// writer killed within its first commit wrote the header and no frame, or
// a torn header): only a connection that writes reads it (open_mended).
bool is_half_made_wal(const DbError& error);

// The error's message led by the file it is about ("<file>: <message>"),
// unless it begins with that already, as a failure to open does.
std::string naming(const std::filesystem::path& file, const DbError& error);

// Opens a database that several processes share: the file created 0600
// when missing (never through a link), a busy time-out of 5 s (set first:
// switching to WAL may already meet another connection's lock), the WAL
// journal kept between connections (keep_wal_between_connections), then
// `schema`. A WAL this open creates is flushed into its folder. A failure
// names the file, also one that comes once it is open (a file that is no
// database).
DbResult<Database> open_shared(const std::filesystem::path& file, const char* schema);

// How many pages the WAL takes before a commit checkpoints it. Small: every
// opener that finds no other connection attached reads the whole WAL to
// rebuild its index.
inline constexpr int kCheckpointPages = 100;

// A write transaction taken with BEGIN IMMEDIATE, so the write lock is held
// from the start. Rolled back unless commit() succeeded.
class Transaction {
 public:
  static DbResult<Transaction> begin_immediate(Database& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  DbResult<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;  // null once committed or rolled back
};

// A column that an older table may lack, and the statement that adds it.
struct AddedColumn {
  const char* name;
  const char* sql;
};
// Brings `table` to schema `version` (PRAGMA user_version): the columns it
// lacks are added and the version recorded, once, the check and the change
// in one write transaction with any other opener. A file at the version or
// past it is left as it is.
DbResult<void> upgrade_table(Database& db, std::string_view table, std::int64_t version,
                             std::span<const AddedColumn> columns);

}  // namespace tamsel::sqlite
