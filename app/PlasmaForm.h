// The skin of the main window: a picture that fills the window, a region that gives the
// window its shape, and dragging the window by the picture. The region is a list of
// rectangles; it is stored and exchanged as a Win32 RGNDATA block, the form in which the
// skin keeps its "Data" property.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <FL/Fl_Widget.H>

#include "platform/Exceptions.h"

namespace vm {

// A damaged region block.
class EPlasmaRegionError : public WideException {
public:
    using WideException::WideException;
    const char* ClassName() const noexcept override { return "EPlasmaRegionError"; }
};

// A rectangle of a region: left and top inside, right and bottom outside.
struct TRegionRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool operator==(const TRegionRect&) const = default;
};

class TPlasmaRegion {
public:
    TPlasmaRegion() = default;
    // Empty rectangles are dropped, as the system does when it builds a region.
    explicit TPlasmaRegion(const std::vector<TRegionRect>& rects);

    bool Empty() const { return rects_.empty(); }
    const std::vector<TRegionRect>& Rects() const { return rects_; }
    TRegionRect Bounds() const; // all zero when empty
    bool Contains(int x, int y) const;

    // The RGNDATA block: header (dwSize 32, iType 1, nCount, nRgnSize, rcBound), then
    // nCount rectangles, all little-endian.
    std::vector<std::uint8_t> RegionData() const;
    // Raises EPlasmaRegionError on a damaged block.
    static TPlasmaRegion FromRegionData(std::span<const std::uint8_t> block);

    // The "Data" property: a 32-bit little-endian byte count N, then N bytes of RGNDATA;
    // N <= 0 means no region. Raises EPlasmaRegionError when damaged.
    std::vector<std::uint8_t> SaveData() const;
    static TPlasmaRegion LoadData(std::span<const std::uint8_t> data);

    // A 1-bit mask of width x height: rows padded to whole bytes, the leftmost pixel in
    // the least significant bit (the X bitmap layout); a set bit is inside.
    std::vector<std::uint8_t> MaskBits(int width, int height) const;

private:
    std::vector<TRegionRect> rects_;
};

// The main window's outline: 12 rectangles with stepped, rounded corners inside 300 x 120.
TPlasmaRegion MainWindowRegion();

// An 8-bit picture with a palette of up to 256 colours.
struct TSkinPicture {
    struct TColor {
        std::uint8_t r = 0, g = 0, b = 0;
    };
    int width = 0;
    int height = 0;
    std::vector<TColor> palette;
    std::vector<std::uint8_t> pixels; // width * height palette indices, top row first

    bool Empty() const { return width <= 0 || height <= 0; }
    std::vector<std::uint8_t> ToRgb() const; // 3 bytes a pixel
};

// The main window's skin: a blue plasma with a darker title band and a lighter panel
// behind the progress bar; 300 x 120, 255 colours.
TSkinPicture MainWindowSkin();

// The skin control: shows the picture, sizes its window to it, shapes the window with
// the mask and moves the window while the left button drags it.
class TPlasmaForm : public Fl_Widget {
public:
    TPlasmaForm(int x, int y, int w, int h);

    // A picture that is not empty sizes this control and its window to the picture.
    void SetPicture(const TSkinPicture& picture);
    // Replaces the mask and applies it when the window is on the screen.
    void SetMask(TPlasmaRegion mask);
    const TPlasmaRegion& Mask() const { return mask_; }
    bool Moveable() const { return moveable_; }
    void SetMoveable(bool moveable) { moveable_ = moveable; }

    // Shapes the window with the mask; the window must be shown (it needs its X window).
    // False when the X server has no SHAPE extension.
    bool ApplyMask();

protected:
    void draw() override;
    int handle(int event) override;

private:
    std::vector<std::uint8_t> rgb_;
    int pictureW_ = 0;
    int pictureH_ = 0;
    TPlasmaRegion mask_;
    bool moveable_ = true;
    // The pointer (screen) and the window's position at the last mouse-down.
    int downRootX_ = 0, downRootY_ = 0, downWinX_ = 0, downWinY_ = 0;
};

} // namespace vm
