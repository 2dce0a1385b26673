/*
 * Builds an NTFS image in memory from the bottom up, with integers stored in little-endian order.
 * The constructor lays down the boot sector; static helpers encode attributes, run lists and list
 * entries as bytes; RecordBytes packs attributes into a 1 KiB record, and Put copies the result
 * into the image. SetRecord joins the last two for records in the MFT's first extent, and the Add
 * functions are shorthands on top of it. Later writes replace earlier ones, so a test can lay out
 * a sound volume first and then overwrite parts of it.
 */
#include "tests/diskenum/NtfsVolumeBuilder.h"

#include <cstring>
#include <stdexcept>

#include "platform/ByteReader.h"

namespace vm::test {

namespace {

// Pads with zeros up to a multiple of 8, the alignment NTFS uses for attributes; 25 bytes become
// 32 and 32 stay 32.
void Align8(std::vector<std::uint8_t>& bytes) {
    while (bytes.size() % 8 != 0)
        bytes.push_back(0);
}

// Overwrites bytes in place and does not grow the buffer, so the field must already lie inside it.
// The same goes for the two wider versions.
void PutU16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void PutU32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void PutU64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes UTF-16 code units. The length fields elsewhere count these units in one byte, so names
// must stay within 255.
void AppendName(std::vector<std::uint8_t>& b, const std::u16string& name) {
    for (const char16_t c : name)
        AppendU16(b, static_cast<std::uint16_t>(c));
}

} // namespace

NtfsVolumeBuilder::NtfsVolumeBuilder(std::uint32_t clusters, std::uint32_t mftClusters)
    : image_(std::size_t(clusters) * kCluster, 0), mftClusters_(mftClusters) {
    std::memcpy(image_.data() + 3, "NTFS    ", 8);
    PutU16(image_, 11, kSector);
    image_[13] = kCluster / kSector;
    // Volume size in sectors: 256 clusters * 8 = 2048.
    PutU64(image_, 40, std::uint64_t(clusters) * (kCluster / kSector));
    PutU64(image_, 48, kMftCluster);
    image_[64] = 0xF6; // 2^10 bytes per record
    PutU16(image_, 510, 0xAA55);
}

// Lays out a 24-byte header, the name, then the value, the last two padded to 8. For the name
// "ads" and a 2-byte value, the name ends at 30, the value starts at 32 and the attribute is 40
// bytes long.
NtfsVolumeBuilder::Attribute NtfsVolumeBuilder::Resident(std::uint32_t type,
                                                         const std::u16string& name,
                                                         const std::vector<std::uint8_t>& value,
                                                         std::uint16_t flags) {
    std::vector<std::uint8_t> b(24, 0);
    PutU32(b, 0, type);
    b[9] = static_cast<std::uint8_t>(name.size());
    PutU16(b, 10, 24);
    PutU16(b, 12, flags);
    AppendName(b, name);
    Align8(b);
    PutU32(b, 16, static_cast<std::uint32_t>(value.size()));
    // Has to be taken after the name is padded and before the value is appended, as the current
    // size is the value's offset. The value size above leaves out the padding.
    PutU16(b, 20, static_cast<std::uint16_t>(b.size()));
    b.insert(b.end(), value.begin(), value.end());
    Align8(b);
    // Written last because it covers the final padding: a reader adds this length to reach the
    // next attribute.
    PutU32(b, 4, static_cast<std::uint32_t>(b.size()));
    return {b};
}

NtfsVolumeBuilder::Attribute
NtfsVolumeBuilder::NonResident(std::uint32_t type, const std::u16string& name,
                               const std::vector<std::uint8_t>& runs, std::uint64_t realSize,
                               std::uint64_t lowestVcn, std::uint16_t flags,
                               std::uint8_t compressionUnit) {
    std::vector<std::uint8_t> b(64, 0);
    PutU32(b, 0, type);
    b[8] = 1;
    b[9] = static_cast<std::uint8_t>(name.size());
    PutU16(b, 10, 64);
    PutU16(b, 12, flags);
    PutU64(b, 16, lowestVcn);
    b[34] = compressionUnit;
    // Allocated size, rounded up to whole clusters: 5000 gives 8192, and 0 stays 0. The real and
    // initialized sizes below keep the exact byte count.
    PutU64(b, 40, (realSize + kCluster - 1) / kCluster * kCluster);
    PutU64(b, 48, realSize);
    PutU64(b, 56, realSize);
    AppendName(b, name);
    Align8(b);
    PutU16(b, 32, static_cast<std::uint16_t>(b.size()));
    b.insert(b.end(), runs.begin(), runs.end());
    // The zero byte ends the run list; Runs leaves it out.
    b.push_back(0);
    Align8(b);
    PutU32(b, 4, static_cast<std::uint32_t>(b.size()));
    return {b};
}

NtfsVolumeBuilder::Attribute
NtfsVolumeBuilder::FileName(std::uint32_t parent, const std::u16string& name,
                            std::uint8_t nameSpace, std::uint32_t attributes, std::uint64_t size) {
    std::vector<std::uint8_t> v(66, 0);
    // The parent reference carries sequence number 1, matching what RecordBytes stores in the
    // records.
    PutU64(v, 0, parent | (std::uint64_t(1) << 48));
    PutU64(v, 48, size);
    PutU32(v, 56, attributes);
    v[64] = static_cast<std::uint8_t>(name.size());
    v[65] = nameSpace;
    AppendName(v, name);
    return Resident(48, {}, v);
}

std::vector<std::uint8_t>
NtfsVolumeBuilder::Runs(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs) {
    std::vector<std::uint8_t> out;
    std::int64_t last = 0;
    for (const auto& [lcn, length] : runs) {
        // Offsets are relative to the previous run's start, so a run lying earlier on the disk
        // gives a negative delta.
        const std::int64_t delta = static_cast<std::int64_t>(lcn) - last;
        last = static_cast<std::int64_t>(lcn);
        std::uint8_t l = 1;
        while (l < 8 && (length >> (8 * l)) != 0)
            ++l;
        // Picks the smallest width that holds the delta with its sign. Cluster 150 takes two bytes
        // (21 01 96 00), since a lone 96 would read back as -106. Clusters 122 and then 90 give 11
        // 01 7A and 11 02 E0, the last byte being -32.
        std::uint8_t o = 1;
        while (o < 8 && !(delta >= -(std::int64_t(1) << (8 * o - 1)) &&
                          delta < (std::int64_t(1) << (8 * o - 1))))
            ++o;
        out.push_back(static_cast<std::uint8_t>(o << 4 | l));
        for (int i = 0; i < l; ++i)
            out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
        for (int i = 0; i < o; ++i)
            out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(delta) >> (8 * i)));
    }
    return out;
}

std::vector<std::uint8_t> NtfsVolumeBuilder::ListEntry(std::uint32_t type, std::uint64_t record,
                                                       std::uint64_t lowestVcn,
                                                       const std::u16string& name) {
    std::vector<std::uint8_t> b(26, 0);
    PutU32(b, 0, type);
    b[6] = static_cast<std::uint8_t>(name.size());
    b[7] = 26;
    PutU64(b, 8, lowestVcn);
    PutU64(b, 16, record | (std::uint64_t(1) << 48));
    AppendName(b, name);
    Align8(b);
    // The entry length includes the padding, so entries can simply be joined into a list. Without
    // a name it is 32.
    PutU16(b, 4, static_cast<std::uint16_t>(b.size()));
    return b;
}

std::vector<std::uint8_t> NtfsVolumeBuilder::RecordBytes(std::uint32_t n, std::uint16_t flags,
                                                         const std::vector<Attribute>& attributes,
                                                         std::uint64_t baseRecord,
                                                         std::uint16_t links) const {
    std::vector<std::uint8_t> r(kRecord, 0);
    std::memcpy(r.data(), "FILE", 4);
    PutU16(r, 4, 48);
    // Three words at offset 48: the update sequence number and one saved word for each of the two
    // sectors. They end at 54, and the attributes start at the next multiple of 8, 56.
    PutU16(r, 6, 3);
    PutU16(r, 16, 1);
    PutU16(r, 18, links);
    PutU16(r, 20, 56);
    PutU16(r, 22, flags);
    PutU32(r, 28, kRecord);
    PutU64(r, 32, baseRecord);
    PutU32(r, 44, n);
    std::size_t at = 56;
    for (const Attribute& a : attributes) {
        // The 8 extra bytes keep room for the end marker and its padding, which count towards the
        // used size.
        if (at + a.bytes.size() + 8 > kRecord)
            throw std::runtime_error("record too full");
        std::memcpy(r.data() + at, a.bytes.data(), a.bytes.size());
        at += a.bytes.size();
    }
    PutU32(r, at, 0xFFFFFFFFu);
    at += 8;
    PutU32(r, 24, static_cast<std::uint32_t>(at));
    // Fix-ups: the last word of each sector moves to the update-sequence array.
    const std::uint16_t usn = 7;
    PutU16(r, 48, usn);
    // Must come after all other writes to the record: the words at 510 and 1022 may be attribute
    // data, and they have to be saved before the sequence number replaces them.
    for (int k = 0; k < 2; ++k) {
        r[50 + 2 * k] = r[510 + 512 * k];
        r[51 + 2 * k] = r[511 + 512 * k];
        PutU16(r, 510 + 512 * k, usn);
    }
    return r;
}

// The image keeps its size; a write past its end throws instead of enlarging the volume.
void NtfsVolumeBuilder::Put(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    if (offset + bytes.size() > image_.size())
        throw std::runtime_error("write beyond the image");
    std::memcpy(image_.data() + offset, bytes.data(), bytes.size());
}

// Replaces the whole record n, and n is checked against the end of the image, not the MFT. Callers
// keep it below 4 * mftClusters_, or the record lands in clusters outside the table.
void NtfsVolumeBuilder::SetRecord(std::uint32_t n, std::uint16_t flags,
                                  const std::vector<Attribute>& attributes,
                                  std::uint64_t baseRecord, std::uint16_t links) {
    Put(kMftCluster * kCluster + std::uint64_t(n) * kRecord,
        RecordBytes(n, flags, attributes, baseRecord, links));
}

void NtfsVolumeBuilder::AddRootAndMft() {
    SetRecord(
        0, 1,
        {FileName(5, u"$MFT", 3, 0x6), NonResident(128, {}, Runs({{kMftCluster, mftClusters_}}),
                                                   std::uint64_t(mftClusters_) * kCluster)});
    // The root names itself, record 5, as its parent, which is where a walk up the tree ends.
    SetRecord(5, 3, {FileName(5, u".", 3, 0x10000006)});
}

void NtfsVolumeBuilder::AddFile(std::uint32_t n, std::uint32_t parent, const std::u16string& name,
                                const std::string& content, std::uint64_t cluster) {
    const std::vector<std::uint8_t> bytes(content.begin(), content.end());
    // Cluster 0 holds the boot sector and so can stand for "resident". Such content must fit into
    // the record beside the name, or RecordBytes throws.
    if (cluster == 0) {
        SetRecord(n, 1, {FileName(parent, name), Resident(128, {}, bytes)});
        return;
    }
    Put(cluster * kCluster, bytes);
    const std::uint64_t clusters = (bytes.size() + kCluster - 1) / kCluster;
    // Empty content still gets a run of one cluster, as a run of length 0 would describe no
    // extent.
    SetRecord(n, 1,
              {FileName(parent, name),
               NonResident(128, {}, Runs({{cluster, clusters ? clusters : 1}}), bytes.size())});
}

void NtfsVolumeBuilder::AddDirectory(std::uint32_t n, std::uint32_t parent,
                                     const std::u16string& name) {
    // Flags 3 are in use plus directory. The name is the sole attribute; children are tied to the
    // directory by their own parent references.
    SetRecord(n, 3, {FileName(parent, name, 1, 0x10000010)});
}

} // namespace vm::test
