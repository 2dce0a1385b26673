// Produces a master file and its constant part from lookup-list strings and sections,
// through the same layers and header writer the loader reads them with.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "defstore/DefFile.h"

namespace vm {

class TDefFileBuilder {
public:
    // Header fields of the master file.
    std::uint16_t DefVersion = 1;
    std::uint32_t MinEngineVersionHigh = 0;
    std::uint32_t MinEngineVersionLow = 0;
    std::int16_t HeaderReserved = 0;
    std::uint8_t ExtensionByte = 0;

    // Appends an entry to a constant-part list (type 64..75); duplicates are kept.
    void AddConstantString(int listType, const std::u16string& text);

    // A section exactly as given (payload bytes as they go into the file).
    void AddSection(std::uint8_t type, std::uint8_t action, std::uint32_t recordSize,
                    std::uint32_t recordCount, const std::string& payload);
    // Add or update sections: every record must be recordSize bytes long.
    void AddRecords(std::uint8_t type, std::uint32_t recordSize,
                    const std::vector<std::string>& records);
    void UpdateRecords(std::uint8_t type, std::uint32_t recordSize,
                       const std::vector<std::string>& records);
    void RemoveIds(std::uint8_t type, const std::vector<std::uint32_t>& ids);
    // Bytes appended to the section stream as they are (for damaged definitions).
    void AddRawBytes(const std::string& bytes) { sections_ += bytes; }
    // A lookup-list section appending texts to list listType (64..75).
    void AddStrings(std::uint8_t listType, const std::vector<std::u16string>& texts);

    // The plain section stream, the encoded master file body and the constant part.
    const std::string& Sections() const { return sections_; }
    std::string MasterBody() const;
    std::string ConstantPart() const;

    // Replaces the files. WriteMasterFile writes the header through TDefFileStream.
    void WriteMasterFile(const std::u16string& path) const;
    void WriteConstantPart(const std::u16string& path) const;

    // Texts in the entry format of the lookup lists (raises for a text over 65535 units).
    static std::string EncodeEntries(const std::vector<std::u16string>& texts);
    // A little-endian 32-bit number as 4 bytes.
    static std::string Le32(std::uint32_t value);
    // A plain section stream through the three layers of a master file body (LZMA at the
    // level given, Blowfish, AES).
    static std::string EncodeBody(TStream& plain, int level);

private:
    void AddRecordSection(std::uint8_t type, std::uint8_t action, std::uint32_t recordSize,
                          const std::vector<std::string>& records);

    std::array<std::vector<std::u16string>, kLookupListCount> constant_;
    std::string sections_;
};

} // namespace vm
