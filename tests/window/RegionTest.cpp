// The skin's region: its RGNDATA form, the "Data" property and the mask.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/PlasmaForm.h"

namespace vm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends v as four bytes, low byte first.
void Put(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An RGNDATA block with the given header fields and rectangles.
Bytes Block(std::uint32_t headerSize, std::uint32_t type, std::uint32_t count,
            const std::vector<TRegionRect>& rects) {
    Bytes out;
    // The size field is count times 16 whatever rects holds, so a test can claim more rectangles
    // than it supplies; for 0xffffffff the product wraps to 0xfffffff0. The bounding box is fixed
    // at 0,0 to 10,10 and does not follow the rectangles.
    for (std::uint32_t v : {headerSize, type, count, count * 16u, 0u, 0u, 10u, 10u})
        Put(out, v);
    for (const auto& r : rects)
        for (std::int32_t v : {r.left, r.top, r.right, r.bottom})
            Put(out, static_cast<std::uint32_t>(v));
    return out;
}

// Puts the "Data" property's byte count before a block. The count is the caller's, so it can
// disagree with the block's real size.
Bytes Property(std::int32_t count, const Bytes& block) {
    Bytes out;
    Put(out, static_cast<std::uint32_t>(count));
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

TEST(PlasmaRegion, MainWindowRegionRoundTripsThroughTheDataProperty) {
    const TPlasmaRegion region = MainWindowRegion();
    const Bytes data = region.SaveData();
    // The count, the header and 12 rectangles of 16 bytes make 228 bytes; the stored count leaves
    // out its own 4 and is 224.
    ASSERT_EQ(data.size(), 4u + 32u + 12u * 16u);

    // Byte count, then the header: dwSize 32, iType 1, nCount 12, nRgnSize 192, and the
    // bounding box 2,1 to 297,117; then the first rectangle (9,1,290,2).
    Bytes expected;
    for (std::uint32_t v : {224u, 32u, 1u, 12u, 192u, 2u, 1u, 297u, 117u, 9u, 1u, 290u, 2u})
        Put(expected, v);
    // The first 52 bytes are the thirteen values above: 4 of count, 32 of header and 16 of the
    // first rectangle.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 52), expected);

    const TPlasmaRegion back = TPlasmaRegion::LoadData(data);
    EXPECT_EQ(back.Rects(), region.Rects());
    EXPECT_EQ(back.Bounds(), (TRegionRect{2, 1, 297, 117}));
}

TEST(PlasmaRegion, NoRegionIsACountOfZeroOrLess) {
    // An empty region is saved as a bare zero count, with no header after it.
    EXPECT_EQ(TPlasmaRegion().SaveData(), Bytes(4, 0));
    EXPECT_TRUE(TPlasmaRegion::LoadData(Bytes(4, 0)).Empty());
    EXPECT_TRUE(TPlasmaRegion::LoadData(Bytes(4, 0xff)).Empty()); // -1
}

TEST(PlasmaRegion, EmptyRectanglesAreDropped) {
    // The first rectangle has left equal to right and the third has left beyond right, so only the
    // second encloses any pixels. The header still counts all three.
    const Bytes block = Block(32, 1, 3, {{5, 5, 5, 9}, {1, 2, 3, 4}, {8, 8, 4, 9}});
    const TPlasmaRegion region = TPlasmaRegion::FromRegionData(block);
    EXPECT_EQ(region.Rects(), (std::vector<TRegionRect>{{1, 2, 3, 4}}));
}

// Each case must raise EPlasmaRegionError with the given fragment in its text, so a rejection for
// some other reason fails the test as well.
TEST(PlasmaRegion, DamagedDataIsRejected) {
    const std::vector<TRegionRect> two = {{0, 0, 4, 4}, {4, 0, 8, 2}};
    // 32 bytes of header and two rectangles of 16: 64 bytes in all.
    const Bytes good = Block(32, 1, 2, two);
    struct Case {
        const char* name;
        Bytes data; // the whole "Data" property
        const char* message;
    };
    const Case cases[] = {
        {"no count", Bytes{1, 0}, "ends inside the region byte count"},
        {"count beyond the data", Property(static_cast<std::int32_t>(good.size()) + 1, good),
         "announces"},
        {"bytes after the block",
         [&] {
             // The count is right for the block itself, so 64 bytes are announced and 65 follow.
             Bytes d = Property(static_cast<std::int32_t>(good.size()), good);
             d.push_back(0);
             return d;
         }(),
         "announces"},
        {"bytes after no region", Bytes{0, 0, 0, 0, 7}, "after its count"},
        {"short header", Property(20, Bytes(good.begin(), good.begin() + 20)),
         "shorter than its 32-byte header"},
        {"header size 40", Property(static_cast<std::int32_t>(good.size()), Block(40, 1, 2, two)),
         "header size is 40"},
        {"not rectangles", Property(static_cast<std::int32_t>(good.size()), Block(32, 2, 2, two)),
         "type is 2"},
        {"count too large", Property(static_cast<std::int32_t>(good.size()), Block(32, 1, 3, two)),
         "claims 3 rectangles but holds room for 2"},
        {"count near 2^32",
         Property(static_cast<std::int32_t>(good.size()), Block(32, 1, 0xffffffffu, two)),
         "claims 4294967295"},
        {"rectangle cut short",
         [&] {
             // Cutting 3 bytes leaves 61, of which 29 follow the header: room for one whole
             // rectangle where two are claimed. The property's count is taken from the cut block,
             // so the byte count agrees and the rectangle check has to catch it.
             Bytes b(good.begin(), good.end() - 3);
             return Property(static_cast<std::int32_t>(b.size()), b);
         }(),
         "room for 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            TPlasmaRegion::LoadData(c.data);
            // Reached only when LoadData accepts the data. An exception of another type is not
            // caught here and fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const EPlasmaRegionError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Asks Contains and the mask about the same points, so the two must agree with the table and with
// each other.
TEST(PlasmaRegion, MaskFollowsTheSteppedCorners) {
    const TPlasmaRegion region = MainWindowRegion();
    const int width = 300, height = 120;
    const Bytes bits = region.MaskBits(width, height);
    ASSERT_EQ(bits.size(), 38u * 120u); // 300 bits padded to 38 bytes a row
    // The leftmost pixel is the lowest bit of its byte: x = 9 is bit 1 of byte 1 in its row.
    auto bit = [&](int x, int y) { return (bits[y * 38 + x / 8] >> (x % 8)) & 1; };

    struct Point {
        int x, y;
        bool inside;
    };
    // Right and bottom edges are exclusive. The rectangle in row 1 runs from 9 to 290, so x = 9
    // and x = 289 are inside while 8 and 290 are not. In the same way row 116 still has pixels and
    // row 117, the bottom of the bounds, has none.
    const Point points[] = {
        {150, 0, false},   {9, 1, true},      {8, 1, false},    {289, 1, true},    {290, 1, false},
        {7, 2, true},      {6, 2, false},     {3, 6, true},     {2, 7, false},     {2, 8, true},
        {1, 60, false},    {296, 109, true},  {297, 60, false}, {296, 110, false}, {295, 110, true},
        {5, 114, true},    {4, 114, false},   {9, 116, true},   {8, 116, false},   {290, 116, true},
        {291, 116, false}, {150, 117, false}, {150, 60, true},  {0, 0, false},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
        EXPECT_EQ(region.Contains(p.x, p.y), p.inside);
        EXPECT_EQ(bit(p.x, p.y), p.inside ? 1 : 0);
    }

    // Rectangles reaching past the mask are cut at its edges.
    const Bytes small = TPlasmaRegion({{-5, -5, 3, 20}}).MaskBits(10, 2);
    // Cut to the mask, the rectangle covers x = 0 to 2 in both rows. Those three low bits give
    // 0x07, and ten pixels need two bytes a row, so a zero byte follows each.
    EXPECT_EQ(small, (Bytes{0x07, 0x00, 0x07, 0x00}));
}

} // namespace
} // namespace vm
