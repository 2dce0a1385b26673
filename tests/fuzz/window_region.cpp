// The window-region data (the skin's "Data" property, a count and an RGNDATA block) from
// outside bytes. A region that loads saves to bytes that load to the same rectangles, its
// bounds hold every rectangle, and its mask agrees with Contains pixel by pixel.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/PlasmaForm.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace vm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TPlasmaRegion region;
    try {
        region = TPlasmaRegion::LoadData(fuzz::Bytes(data, size));
    } catch (const EPlasmaRegionError&) {
        return 0;
    }
    const std::vector<std::uint8_t> saved = region.SaveData();
    const TPlasmaRegion again = TPlasmaRegion::LoadData(saved);
    fuzz::Check(again.Rects() == region.Rects(), "the saved region loads differently");

    const TRegionRect bounds = region.Bounds();
    for (const TRegionRect& r : region.Rects())
        fuzz::Check(r.left >= bounds.left && r.top >= bounds.top && r.right <= bounds.right &&
                        r.bottom <= bounds.bottom,
                    "a rectangle lies outside the bounds");

    constexpr int kWidth = 40, kHeight = 24;
    const std::vector<std::uint8_t> bits = region.MaskBits(kWidth, kHeight);
    fuzz::Check(bits.size() == (kWidth + 7) / 8 * kHeight, "the mask has the wrong size");
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const bool set =
                bits[static_cast<std::size_t>(y * ((kWidth + 7) / 8) + x / 8)] >> (x % 8) & 1;
            fuzz::Check(set == region.Contains(x, y), "mask and Contains disagree at " +
                                                          std::to_string(x) + "," +
                                                          std::to_string(y));
        }
    return 0;
}
