// Binary hives for the tests, written by libhivex (never by the code under test): an empty
// hive from the generator the command-line tests use, then keys and values added through
// the library's writer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <hivex.h>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vm::test {

struct HiveValue {
    std::string name; // empty: the default value
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

// UTF-16LE bytes of a text, with its terminating NUL.
inline std::vector<std::uint8_t> Utf16Z(std::u16string_view text) {
    // Low byte first whatever the host's byte order: U+2603 becomes 03 26.
    std::vector<std::uint8_t> out;
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    // Added even to an empty text, which gives two zero bytes. NULs inside the view are kept, so
    // lists of strings can be built too.
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Lowest byte first: 0x12345 becomes 45 23 01 00.
inline std::vector<std::uint8_t> Dword(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// Owns one open hive. Keys and values are changed in memory, and the file stays an empty hive
// until Commit() is called; the destructor only closes the handle.
class HiveWriter {
public:
    explicit HiveWriter(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        {
            // The inner scope closes the stream, so its bytes are on file before libhivex opens
            // it.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << EmptyHive();
            if (!out)
                throw std::runtime_error("cannot write " + path);
        }
        hive_ = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
        if (!hive_)
            throw std::runtime_error("libhivex cannot open " + path);
    }
    ~HiveWriter() {
        if (hive_)
            hivex_close(hive_);
    }
    // A copy would close the same handle a second time.
    HiveWriter(const HiveWriter&) = delete;
    HiveWriter& operator=(const HiveWriter&) = delete;

    hive_node_h Root() const { return hivex_root(hive_); }
    // The key at a backslash path below the root, created with its parents as needed.
    hive_node_h Key(const std::string& path) {
        hive_node_h node = Root();
        std::size_t start = 0;
        // An empty path skips the loop and gives the root.
        while (start < path.size()) {
            std::size_t end = path.find('\\', start);
            if (end == std::string::npos)
                end = path.size();
            const std::string name = path.substr(start, end - start);
            // 0 means there is no such child, so existing keys are reused and only the missing
            // ones are added.
            hive_node_h child = hivex_node_get_child(hive_, node, name.c_str());
            if (!child)
                child = hivex_node_add_child(hive_, node, name.c_str());
            if (!child)
                throw std::runtime_error("libhivex cannot add key " + name);
            node = child;
            // Steps over the backslash. For "A\B" the names start at 0 and 2; after the last name,
            // start lies past the end and the loop stops.
            start = end + 1;
        }
        return node;
    }
    void Values(const std::string& path, const std::vector<HiveValue>& values) {
        // The entries point into `values` without copying, so it must stay unchanged until the
        // library call returns.
        std::vector<hive_set_value> set;
        for (const auto& v : values)
            set.push_back({const_cast<char*>(v.name.c_str()), static_cast<hive_type>(v.type),
                           v.data.size(),
                           reinterpret_cast<char*>(const_cast<std::uint8_t*>(v.data.data()))});
        // This replaces all values the key had, so one call must carry the full set. Key() creates
        // the path if needed.
        if (hivex_node_set_values(hive_, Key(path), set.size(), set.data(), 0) != 0)
            throw std::runtime_error("libhivex cannot set the values of " + path);
    }
    void Commit() {
        // With no file name given, libhivex writes over the file it opened.
        if (hivex_commit(hive_, nullptr, 0) != 0)
            throw std::runtime_error("libhivex cannot write the hive");
    }

private:
    // The generator runs once per test program; every hive starts from a copy.
    static const std::string& EmptyHive() {
        // If the lambda throws, the static stays uninitialised and the next hive tries the
        // generator again.
        static const std::string bytes = [] {
            // Without the variable, the script is looked for under "tests" in the current
            // directory.
            const char* data = std::getenv("VM_TEST_DATA");
            // The random suffix keeps test programs that run at the same time from sharing a file.
            const std::string file = std::filesystem::temp_directory_path() /
                                     ("vm-empty-hive-" + std::to_string(std::random_device{}()));
            const std::string command = "python3 '" + std::string(data ? data : "tests") +
                                        "/tools/make_windows_tree.py' empty '" + file + "'";
            if (std::system(command.c_str()) != 0)
                throw std::runtime_error("cannot make an empty hive: " + command);
            std::ifstream in(file, std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), {});
            // The content is in memory by now, so the temporary file is no longer needed.
            std::filesystem::remove(file);
            return content;
        }();
        return bytes;
    }

    hive_h* hive_ = nullptr;
};

} // namespace vm::test
