#include "base/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "base/files.hpp"

namespace tamsel::sqlite {

namespace {

// A file name in a URI: the characters that would end or escape it encoded.
std::string uri_path(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char raw : path) {
    const auto c = static_cast<unsigned char>(raw);
    if (c == '%' || c == '?' || c == '#' || c < 0x21 || c >= 0x7f) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

DbError error_of(sqlite3* db, int code) {
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return DbError{code, text ? text : "unknown SQLite error"};
}

constexpr std::string_view kLinkRefused = "a symbolic link, which is not followed";

// A database that could not be opened: the file, SQLite's word for it and,
// where the system said more, its reason. SQLite's own word ("unable to open
// database file") says nothing of why.
DbError open_error(sqlite3* db, int code, const std::string& file) {
  DbError error = error_of(db, code);
  const int extended = db ? sqlite3_extended_errcode(db) : code;
  const int cause = db ? sqlite3_system_errno(db) : 0;
  if (extended == SQLITE_CANTOPEN_SYMLINK || cause == ELOOP) {
    error.message += ": its path holds " + std::string(kLinkRefused);
  } else if (cause != 0) {
    error.message += ": " + std::generic_category().message(cause);
  }
  error.message = file + ": " + error.message;
  return error;
}

// SQLite flushes the folder of a WAL at the first commit of every connection
// that opened the WAL with leave to create it, as if the file were new each
// time. Ours stay between connections (keep_wal_between_connections), and
// whoever creates one flushes its folder once (open_shared): a WAL that is
// there already is opened without that leave, and one commit costs one
// flush. Should the WAL go in between, it is opened as SQLite asks.
int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* os = static_cast<sqlite3_vfs*>(vfs->pAppData);
  if ((flags & SQLITE_OPEN_WAL) && (flags & SQLITE_OPEN_CREATE) && name &&
      exists_no_follow(name)) {
    if (os->xOpen(os, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags) == SQLITE_OK) {
      return SQLITE_OK;
    }
  }
  return os->xOpen(os, name, file, flags, out_flags);
}

// The read-only opener's first read is under way on this thread: the
// look-up VFS does not sleep meanwhile (see look_up_vfs).
thread_local bool first_read = false;

// The system's sleep, but for a first read: see look_up_vfs.
int look_up_sleep(sqlite3_vfs* vfs, int microseconds) {
  if (first_read) return 0;
  auto* os = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return os->xSleep(os, microseconds);
}

// The first read of a read-only opener, through which nothing sleeps.
class FirstRead {
 public:
  FirstRead() { first_read = true; }
  ~FirstRead() { first_read = false; }
  FirstRead(const FirstRead&) = delete;
  FirstRead& operator=(const FirstRead&) = delete;
};

// The system's VFS with open_file in place of its own, registered as `name`
// (and with `sleep` in place of its sleep, when given); nothing when SQLite
// has none to start from.
const char* register_vfs(sqlite3_vfs& vfs, const char* name,
                         int (*sleep)(sqlite3_vfs*, int) = nullptr) {
  sqlite3_vfs* os = sqlite3_vfs_find(nullptr);
  if (!os) return nullptr;
  vfs = *os;
  vfs.pNext = nullptr;
  vfs.zName = name;
  vfs.pAppData = os;
  vfs.xOpen = open_file;
  if (sleep) vfs.xSleep = sleep;
  return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
}

const char* kept_wal_vfs() {
  static sqlite3_vfs vfs;
  static const char* const name = register_vfs(vfs, "tamsel-kept-wal");
  return name;
}

// The VFS of the read-only readers: the kept-WAL one whose sleep returns at
// once during the opener's first read (its probe), and sleeps as the
// system's does once that has read: a later statement of a look-up that
// meets another connection's lock for a moment waits for it, and never
// gives up on a registry in order. SQLite sleeps through it in two places,
// and a reader whose first read cannot read read-only is better off
// failing at once (open_to_look_up reads through a connection that writes
// then):
// - The start of a read of a WAL retries up to 100 times, sleeping ever
//   longer from the sixth, about 10 s in all, before it fails as a
//   "locking protocol" error. A reader that finds no connection attached
//   rebuilds the WAL's index in its own memory and retries as long as the
//   salts of the index it built do not match the WAL's header, which a
//   header with no frame behind it (a writer killed within its first
//   commit) or a torn one never do: here the 100 tries take no time.
// - The busy time-out's handler counts the time it would have slept, not
//   the time that passed: here it gives up after as many tries as would
//   have made up 5 s, in no time. So a read-only reader never waits on a
//   lock either (the database file's, held by a writer that switches a new
//   file to WAL or by a closing connection of another program that
//   checkpoints): it fails as busy at once, and the connection that writes
//   waits its turn instead.
const char* look_up_vfs() {
  static sqlite3_vfs vfs;
  static const char* const name = register_vfs(vfs, "tamsel-look-up", look_up_sleep);
  return name;
}

}  // namespace

// The WAL's length after a connection's last commit, and the length at
// which a commit checkpoints it.
struct WalLength {
  int pages = 0;
  int limit = kCheckpointPages;

  void checkpoint(sqlite3* db, const char* name) {
    if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
        SQLITE_OK) {
      pages = 0;
    }
  }
};

namespace {

// After a commit: a WAL of `limit` pages or more is checkpointed into the
// database and cut back to nothing. A connection that opens a WAL nobody
// holds rebuilds its index from every page still in it, and knows no
// longer which of them were checkpointed already; only an empty WAL keeps
// that cost down. A checkpoint that cannot be made now (a reader in the way
// past the busy time-out) is made after a later commit.
int checkpoint_when_long(void* state, sqlite3* db, const char* name, int pages) {
  auto* wal = static_cast<WalLength*>(state);
  wal->pages = pages;
  if (pages >= wal->limit) wal->checkpoint(db, name);
  return SQLITE_OK;
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(other.bind_error_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = other.bind_error_;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

DbResult<bool> Statement::step() {
  if (bind_error_ != SQLITE_OK) return std::unexpected(error_of(nullptr, bind_error_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

DbResult<void> Statement::run() {
  while (true) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_ = SQLITE_OK;
}

std::optional<std::int64_t> Statement::column_int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::string> Statement::column_text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  std::string value(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  return value;
}

// ---- Database ----

DbResult<Database> Database::open(const std::filesystem::path& file) {
  return open_with(file.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, file.native(),
                   kept_wal_vfs());
}

namespace {

// The URI that opens `file` read-only, with `more` of its parameters.
std::string read_only_uri(const std::filesystem::path& file, std::string_view more) {
  return "file:" + uri_path(file.native()) + "?mode=ro&" + std::string(more);
}

constexpr const char* kProbe = "SELECT 1 FROM sqlite_schema LIMIT 1";

}  // namespace

DbResult<Database> Database::open_read_only(const std::filesystem::path& file) {
  // A reader creates the WAL when it is missing and the index when it
  // cannot use it read-only: both roads are kept off. With the two files
  // there, the index is used read-only; without them the last writer to
  // close checkpointed everything into the file, which is then read as an
  // unchanging file (no lock, no WAL).
  const std::string& name = file.native();
  if (!exists_no_follow(name + "-wal") || !exists_no_follow(name + "-shm")) return open_alone(file);
  auto db = open_with(read_only_uri(file, "readonly_shm=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                      name, look_up_vfs());
  if (!db) return db;
  const FirstRead first;
  if (auto probe = db->exec(kProbe); !probe) {
    return std::unexpected(DbError{probe.error().code, naming(file, probe.error())});
  }
  return db;
}

DbResult<Database> Database::open_writable(const std::filesystem::path& file) {
  auto db = open_with(file.native(), SQLITE_OPEN_READWRITE, file.native(), kept_wal_vfs());
  if (!db) return db;
  // The system opens a file it may not write read-only, and says nothing:
  // such a connection reads a WAL as a read-only reader does.
  if (sqlite3_db_readonly(db->db_, "main") != 0) {
    return std::unexpected(DbError{SQLITE_READONLY, file.native() + ": cannot be opened to write"});
  }
  db->keep_wal_between_connections();
  return db;
}

DbResult<Database> Database::open_mended(const std::filesystem::path& file) {
  auto db = open_writable(file);
  if (!db) return db;
  // Without a busy handler, a checkpoint that meets another connection
  // (a writer, a reader of the WAL) gives up at once: that connection
  // holds the WAL's index, so the next readers read it, and a later commit
  // checkpoints. Otherwise what the WAL holds of commits goes into the file
  // and the WAL is cut back to nothing, its header with it, which a
  // read-only reader reads as "no WAL at all".
  sqlite3_busy_timeout(db->db_, 0);
  (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_busy_timeout(db->db_, 5000);
  return db;
}

DbResult<Database> Database::open_to_look_up(const std::filesystem::path& file) {
  auto db = open_read_only(file);
  // No file to open (no listener has made the registry yet, say) is no
  // road of the WAL either: a connection that writes would not open it.
  if (db || is_unreadable_database(db.error()) || db.error().code == SQLITE_CANTOPEN) return db;
  // The WAL road failed: a WAL a writer killed part-way left half-made, or
  // a lock another connection holds. A connection that writes recovers the
  // WAL, or waits its turn, and reads it; only the half-made one is mended
  // on the way (a lock held meanwhile leaves the registry as it is). The
  // file alone is read only where no such connection can be had.
  auto writable = is_half_made_wal(db.error()) ? open_mended(file) : open_writable(file);
  if (writable) {
    if (auto probe = writable->exec(kProbe); probe) return writable;
  }
  return open_alone(file);
}

DbResult<Database> Database::open_alone(const std::filesystem::path& file) {
  return open_with(read_only_uri(file, "immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                   file.native(), look_up_vfs());
}

bool is_unreadable_database(const DbError& error) {
  return error.code == SQLITE_NOTADB || error.code == SQLITE_CORRUPT;
}

bool is_missing_table(const DbError& error) {
  return error.code == SQLITE_ERROR && error.message.find("no such table") != std::string::npos;
}

bool is_half_made_wal(const DbError& error) { return error.code == SQLITE_PROTOCOL; }

DbResult<Database> Database::open_with(const std::string& name, int flags, const std::string& file,
                                       const char* vfs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, vfs);
  if (rc != SQLITE_OK) {
    DbError error = open_error(db, rc, file);
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, 5000);
  return Database(db);
}

Database::Database(sqlite3* db) : db_(db) {}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), wal_(std::move(other.wal_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    wal_ = std::move(other.wal_);
  }
  return *this;
}

Database::~Database() { sqlite3_close_v2(db_); }

DbResult<void> Database::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

DbResult<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_, rc));
  }
  return Statement(db_, stmt);
}

std::string naming(const std::filesystem::path& file, const DbError& error) {
  const std::string lead = file.native() + ": ";
  return error.message.starts_with(lead) ? error.message : lead + error.message;
}

namespace {

// An open database made ready to share: its busy time-out, the WAL and the
// schema.
DbResult<void> share(Database& db, const char* schema) {
  db.keep_wal_between_connections();
  if (auto r = db.exec("PRAGMA busy_timeout=5000"); !r) return r;
  // The switch of a fresh file to WAL needs it to itself; SQLite answers
  // "locked" at once while another opener reads it, so the switch is tried
  // again for as long as the busy time-out would have waited.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    auto wal = db.exec("PRAGMA journal_mode=WAL");
    if (wal) break;
    if ((wal.error().code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up) {
      return wal;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Usually the schema is there and this only reads. An opener that found it
  // missing while another was making it cannot turn its read into a write
  // (SQLite answers "locked" at once rather than wait): it runs the schema
  // again holding the write lock from the start, which waits its turn.
  auto made = db.exec(schema);
  if (!made && (made.error().code & 0xff) == SQLITE_BUSY) {
    auto tx = Transaction::begin_immediate(db);
    if (!tx) return std::unexpected(tx.error());
    made = db.exec(schema);
    if (made) made = tx->commit();
  }
  return made;
}

}  // namespace

DbResult<Database> open_shared(const std::filesystem::path& file, const char* schema) {
  // Created here rather than by SQLite, which would take the umask's mode;
  // its WAL files take the mode of the database file.
  if (auto made = open_no_follow(file, O_RDWR | O_CREAT); !made) {
    const std::string why = made.error() == std::errc::too_many_symbolic_link_levels
                                ? std::string(kLinkRefused)
                                : made.error().message();
    return std::unexpected(DbError{0, file.native() + ": " + why});
  }
  const bool new_wal = !exists_no_follow(file.native() + "-wal");
  auto db = Database::open(file);
  if (!db) return db;
  // A file that opens and then fails (one that is no database, say) is
  // named as one that does not open is.
  if (auto shared = share(*db, schema); !shared) {
    return std::unexpected(DbError{shared.error().code, naming(file, shared.error())});
  }
  // The WAL made by this open, and the database file with it, are written
  // into their folder before any commit counts on them.
  if (new_wal) (void)flush_folder(file.parent_path());
  return db;
}

DbResult<std::int64_t> Database::user_version() {
  auto stmt = prepare("PRAGMA user_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return (*row ? stmt->column_int64(0) : std::nullopt).value_or(0);
}

DbResult<void> Database::set_user_version(std::int64_t version) {
  const std::string sql = "PRAGMA user_version = " + std::to_string(version);
  return exec(sql.c_str());
}

DbResult<std::vector<std::string>> Database::columns(std::string_view table) {
  auto stmt = prepare("SELECT name FROM pragma_table_info(?1)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, table);
  std::vector<std::string> names;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return names;
    if (auto name = stmt->column_text(0)) names.push_back(std::move(*name));
  }
}

void Database::keep_wal_between_connections() {
  int on = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (!wal_) wal_ = std::make_unique<WalLength>();
  sqlite3_wal_hook(db_, checkpoint_when_long, wal_.get());
}

void Database::checkpoint_after(int pages) {
  if (!wal_) return;
  wal_->limit = pages;
  if (wal_->pages >= pages) wal_->checkpoint(db_, "main");
}

// ---- Transaction ----

DbResult<Transaction> Transaction::begin_immediate(Database& db) {
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  if (db_) (void)db_->exec("ROLLBACK");
}

DbResult<void> Transaction::commit() {
  auto r = db_->exec("COMMIT");
  if (r) db_ = nullptr;
  return r;
}

DbResult<void> upgrade_table(Database& db, std::string_view table, std::int64_t version,
                             std::span<const AddedColumn> columns) {
  auto found = db.user_version();
  if (!found) return std::unexpected(found.error());
  if (*found >= version) return {};
  auto tx = Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(tx.error());
  found = db.user_version();
  if (!found) return std::unexpected(found.error());
  if (*found >= version) return {};
  auto names = db.columns(table);
  if (!names) return std::unexpected(names.error());
  for (const AddedColumn& column : columns) {
    if (std::find(names->begin(), names->end(), column.name) != names->end()) continue;
    if (auto r = db.exec(column.sql); !r) return r;
  }
  if (auto r = db.set_user_version(version); !r) return r;
  return tx->commit();
}

}  // namespace tamsel::sqlite
