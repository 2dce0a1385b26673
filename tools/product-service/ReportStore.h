// Received reports, kept in SQLite under a fresh random key each.
#pragma once

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

struct sqlite3;

namespace psvc {

struct StoredReport {
    std::string key;
    std::string received; // UTC, "YYYY-MM-DD HH:MM:SS"
    std::string peer;     // address the report came from
    std::string body;     // exactly as posted
};

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ReportStore {
public:
    // path ":memory:" keeps everything in memory for the life of the process.
    explicit ReportStore(const std::string& path);
    ~ReportStore();
    ReportStore(const ReportStore&) = delete;
    ReportStore& operator=(const ReportStore&) = delete;

    // Stores the body and returns its new key.
    std::string Add(const std::string& body, const std::string& peer);
    std::optional<StoredReport> Find(const std::string& key);

private:
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

// A key as Add hands them out: 16 lower-case hex digits.
bool IsWellFormedKey(const std::string& key);

} // namespace psvc
