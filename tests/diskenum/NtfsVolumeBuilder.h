// Small NTFS volumes built byte by byte for the raw reader's tests: a boot sector, an MFT
// of 1 KiB records with their update-sequence fix-ups, and the attributes the reader
// looks at. Only what the tests need; clusters are 4 KiB (8 sectors).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vm::test {

class NtfsVolumeBuilder {
public:
    static constexpr std::uint32_t kSector = 512;
    static constexpr std::uint32_t kCluster = 4096;
    static constexpr std::uint32_t kRecord = 1024;
    static constexpr std::uint64_t kMftCluster = 4;

    // clusters: the volume size; mftClusters: the MFT's single extent at kMftCluster
    // (4 records per cluster), described by record 0 unless the test rewrites it.
    explicit NtfsVolumeBuilder(std::uint32_t clusters = 256, std::uint32_t mftClusters = 8);

    struct Attribute {
        std::vector<std::uint8_t> bytes;
    };
    static Attribute Resident(std::uint32_t type, const std::u16string& name,
                              const std::vector<std::uint8_t>& value, std::uint16_t flags = 0);
    static Attribute NonResident(std::uint32_t type, const std::u16string& name,
                                 const std::vector<std::uint8_t>& runs, std::uint64_t realSize,
                                 std::uint64_t lowestVcn = 0, std::uint16_t flags = 0,
                                 std::uint8_t compressionUnit = 0);
    // A $FILE_NAME attribute: parent record, name, namespace (0 POSIX, 1 Win32, 2 DOS,
    // 3 both), file attributes and recorded size.
    static Attribute FileName(std::uint32_t parent, const std::u16string& name,
                              std::uint8_t nameSpace = 1, std::uint32_t attributes = 0x20,
                              std::uint64_t size = 0);
    // Run lists from (first cluster, length) pairs; later offsets are stored as deltas.
    static std::vector<std::uint8_t>
    Runs(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs);
    // One attribute list entry.
    static std::vector<std::uint8_t> ListEntry(std::uint32_t type, std::uint64_t record,
                                               std::uint64_t lowestVcn = 0,
                                               const std::u16string& name = {});

    // Writes record n (with fix-ups) at the place the MFT's single extent gives it.
    // flags: 1 in use, 2 directory.
    void SetRecord(std::uint32_t n, std::uint16_t flags, const std::vector<Attribute>& attributes,
                   std::uint64_t baseRecord = 0, std::uint16_t links = 1);
    // The same record bytes written at a byte offset of the image.
    std::vector<std::uint8_t> RecordBytes(std::uint32_t n, std::uint16_t flags,
                                          const std::vector<Attribute>& attributes,
                                          std::uint64_t baseRecord = 0,
                                          std::uint16_t links = 1) const;
    void Put(std::uint64_t offset, const std::vector<std::uint8_t>& bytes);
    // Record 5 as the root directory and record 0 describing the MFT's extent.
    void AddRootAndMft();
    // A file in a directory with resident content (or a non-resident extent when
    // cluster is non-zero, holding content at that cluster).
    void AddFile(std::uint32_t n, std::uint32_t parent, const std::u16string& name,
                 const std::string& content, std::uint64_t cluster = 0);
    void AddDirectory(std::uint32_t n, std::uint32_t parent, const std::u16string& name);

    std::vector<std::uint8_t>& Image() { return image_; }
    std::uint32_t MftClusters() const { return mftClusters_; }

private:
    std::vector<std::uint8_t> image_;
    std::uint32_t mftClusters_;
};

} // namespace vm::test
