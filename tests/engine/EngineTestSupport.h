// Helpers of the engine tests: small master files, stand-in identify objects that
// report what a table tells them, and a recorder of the engine's events.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/IdentifyClasses.h"

namespace vm::test {

struct SpyDef {
    std::uint32_t id;
    std::u16string serial;
};

struct SuspectFolderDef {
    std::uint32_t id;
    std::vector<std::u16string> components; // the path below the special folder
    std::int8_t folderId;
    std::uint8_t flags;
};

// A registry trace; keyPath is written as the definitions keep it, one component per
// backslash-separated part.
struct RegistryDef {
    std::uint32_t id;
    std::uint32_t spyId;
    std::uint8_t root; // root key number: 1 HKEY_CURRENT_USER, 2 HKEY_LOCAL_MACHINE
    std::u16string keyPath;
    std::u16string valueName;
    std::u16string valueData;
    std::uint8_t flags;
    std::u16string text = {};
};

// A registry file-reference ("2700") trace.
struct FileRefDef {
    std::uint32_t id;
    std::uint32_t spyId;
    std::uint8_t root;
    std::u16string keyPath;
    std::u16string valueName;
    std::uint8_t flags;
};

// A tracking cookie by its key (".ads.example.txt").
struct CookieDef {
    std::uint32_t id;
    std::uint32_t spyId;
    std::u16string key;
};

// A file trace: its name, the checksums of a fingerprint, and the path below the
// special folder folderId where it lives at a fixed location.
struct FileDef {
    std::uint32_t id;
    std::uint32_t spyId;
    std::u16string name;
    std::uint32_t quickCrc = 0;
    std::uint32_t fullCrc = 0;
    std::array<std::uint8_t, 16> md5{}; // the record's digest field as stored
    std::vector<std::u16string> path = {};
    std::uint8_t folderId = 0;
    std::uint8_t flags = 0;
};

// The digest field of a file record for an MD5 digest as md5sum prints it, by the format's
// rule: four unsigned 32-bit little-endian words, each printed as eight hexadecimal digits.
std::array<std::uint8_t, 16> DigestField(const std::string& md5sumText);
// What md5sum prints for a host file: the 32 hexadecimal digits of its digest.
std::string Md5sumOf(const std::string& hostPath);

// A bad folder of a file trace: a folder below folderId where its file is suspect.
struct BadFolderDef {
    std::uint32_t fileId;
    std::vector<std::u16string> path;
    std::uint8_t folderId;
};

struct Definitions {
    std::vector<SpyDef> spies;
    std::vector<SuspectFolderDef> folders;
    std::vector<RegistryDef> registry; // ascending ids
    std::vector<FileRefDef> fileRefs;  // ascending ids
    std::uint16_t version = 7;
    std::vector<CookieDef> cookies;       // ascending ids
    std::vector<FileDef> files;           // ascending ids
    std::vector<BadFolderDef> badFolders; // numbered in this order
};

// Writes folder/masters.mst and folder/Masters.const holding the definitions.
void WriteDefinitions(const std::string& folder, const Definitions& definitions);
void WriteDefinitions(const std::string& folder, const std::vector<SpyDef>& spies,
                      const std::vector<SuspectFolderDef>& folders = {}, std::uint16_t version = 7);

// What a stand-in stage does, item by item.
struct StageScript {
    int items = 0;                     // statuses, Position 1..items
    std::vector<std::uint32_t> findAt; // positions where a trace of spyOf(position) is found
    std::function<std::uint32_t(int)> spyOf = [](int) { return 1u; };
    std::chrono::microseconds perItem{0};
};

// Runs a script as the stage's identify object: the found item goes into the stage's
// list with the kind of the stage, then is reported.
class ScriptedObj : public TIdentifyObj {
public:
    ScriptedObj(TIdentifyThread& thread, StageScript script)
        : TIdentifyObj(&thread), script_(std::move(script)) {}
    void Identify(TTraceProvider* section, TFoundTraceList* list) override;
    bool Verify(TFoundTraceItem*, TTraceProvider*) override { return false; }

private:
    StageScript script_;
};

// Thread-safe log of the engine's events as lines ("status 2 5 C:\x", "count 0 3",
// "found 0 spy 1", "spy 1 SER-1", "complete").
class EventLog {
public:
    void Add(std::string line);
    std::vector<std::string> Lines();
    // The lines that start with prefix.
    std::vector<std::string> Lines(const std::string& prefix);
    // Waits until a line equal to line has arrived; false after the timeout.
    bool WaitFor(const std::string& line, std::chrono::milliseconds timeout);

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

} // namespace vm::test
