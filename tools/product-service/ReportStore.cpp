/*
 * Keeps reports in an SQLite table under random 16-digit keys and reads them back by key. Add and
 * Find take the same mutex and do their work through a local Statement, which prepares, binds,
 * steps and finalizes. The lock is declared before the statement, so the statement is gone before
 * the lock is released. Failures surface as StoreError, while a key that isn't there is an empty
 * result.
 */
#include "tools/product-service/ReportStore.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

namespace psvc {

namespace {

// Finalizes a prepared statement on every path out of a function.
class Statement {
public:
    // If preparing fails, SQLite leaves the handle null, so the throw leaves nothing to finalize.
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw StoreError(std::string("report store: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    // A copy would finalize the same handle a second time.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, while Column counts from 0. SQLITE_TRANSIENT makes SQLite copy the
    // text at once, so a temporary such as the result of UtcNow may be passed.
    void Bind(int index, const std::string& text) {
        if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT) != SQLITE_OK)
            throw StoreError(std::string("report store: ") + sqlite3_errmsg(db_));
    }
    void BindBlob(int index, const std::string& bytes) {
        if (sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                              SQLITE_TRANSIENT) != SQLITE_OK)
            throw StoreError(std::string("report store: ") + sqlite3_errmsg(db_));
    }
    // A constraint failure is returned rather than thrown, because Add takes it as the sign to try
    // another key.
    int Step() {
        int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE && rc != SQLITE_CONSTRAINT)
            throw StoreError(std::string("report store: ") + sqlite3_errmsg(db_));
        return rc;
    }
    // Asks for the pointer before the length, the order SQLite advises. A NULL or zero-length
    // value has no pointer and becomes an empty string.
    std::string Column(int index) {
        const void* p = sqlite3_column_blob(stmt_, index);
        int n = sqlite3_column_bytes(stmt_, index);
        return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n))
                 : std::string();
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Pads to 16 lowercase hex digits, so 255 becomes "00000000000000ff", the form IsWellFormedKey
// accepts. The buffer's 17th byte is for the terminator.
std::string NewKey() {
    static thread_local std::mt19937_64 gen{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
    return buf;
}

std::string UtcNow() {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

} // namespace

// Checks the form alone, not whether a report exists. Capital A to F are refused, since NewKey
// doesn't write them.
bool IsWellFormedKey(const std::string& key) {
    if (key.size() != 16)
        return false;
    for (char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

ReportStore::ReportStore(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails. The message is copied first,
        // because it belongs to the handle closed next.
        std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw StoreError("cannot open report database " + path + ": " + why);
    }
    // Waits up to two seconds for a lock held by another connection before a step fails.
    sqlite3_busy_timeout(db_, 2000);
    Statement(db_, "CREATE TABLE IF NOT EXISTS reports ("
                   " key TEXT PRIMARY KEY, received TEXT NOT NULL,"
                   " peer TEXT NOT NULL, body BLOB NOT NULL)")
        .Step();
}

ReportStore::~ReportStore() {
    sqlite3_close(db_);
}

std::string ReportStore::Add(const std::string& body, const std::string& peer) {
    std::lock_guard lock(mutex_);
    // Each round draws a new key and prepares a new statement; an existing row isn't overwritten.
    // After eight taken keys Add gives up with an exception.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string key = NewKey();
        Statement st(db_,
                     "INSERT INTO reports (key, received, peer, body) VALUES (?1, ?2, ?3, ?4)");
        st.Bind(1, key);
        st.Bind(2, UtcNow());
        st.Bind(3, peer);
        st.BindBlob(4, body);
        if (st.Step() == SQLITE_DONE)
            return key;
        // SQLITE_CONSTRAINT: the key is taken already; draw another.
    }
    throw StoreError("report store: no free key found");
}

std::optional<StoredReport> ReportStore::Find(const std::string& key) {
    std::lock_guard lock(mutex_);
    Statement st(db_, "SELECT key, received, peer, body FROM reports WHERE key = ?1");
    st.Bind(1, key);
    if (st.Step() != SQLITE_ROW)
        return std::nullopt;
    // The columns are copied into strings here, while the statement still stands on its row.
    return StoredReport{st.Column(0), st.Column(1), st.Column(2), st.Column(3)};
}

} // namespace psvc
