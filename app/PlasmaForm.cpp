/*
 * Gives the main window its shape and its picture. A region is a list of rectangles that can be
 * written to and read from a Windows region data block, tested point by point, or turned into a
 * one-bit mask. MainWindowSkin computes a palette picture that follows the built-in region's
 * outline. TPlasmaForm draws such a picture, cuts the X window to the region through the Shape
 * extension and lets the user drag the window by it. The shape can be applied only once the window
 * is shown, so a mask set earlier is merely stored.
 */
#include "app/PlasmaForm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/extensions/shape.h>

#include "platform/ByteReader.h"

namespace vm {

namespace {

constexpr std::uint32_t kHeaderSize = 32; // sizeof(RGNDATAHEADER)
constexpr std::uint32_t kRectangles = 1;  // RDH_RECTANGLES
constexpr std::uint32_t kRectSize = 16;   // sizeof(RECT)

// Reads a block's values in turn; a value cut off raises the region's own error.
class TRegionCursor {
public:
    explicit TRegionCursor(std::span<const std::uint8_t> data) : data_(data) {}
    std::size_t Remaining() const { return data_.Available(pos_); }
    // The position advances only after a successful read; what names the part being read, for the
    // error text.
    std::uint32_t U32(const char* what) {
        const std::optional<std::uint32_t> value = data_.TryU32(pos_);
        if (!value)
            throw EPlasmaRegionError(std::string("Region data ends inside ") + what);
        pos_ += 4;
        return *value;
    }
    // The same 32 bits read as signed: 0xFFFFFFFF becomes -1, which coordinates left of or above
    // the origin need.
    std::int32_t I32(const char* what) { return static_cast<std::int32_t>(U32(what)); }
    std::span<const std::uint8_t> Bytes(std::size_t count) {
        // Callers check the count against Remaining() first; this keeps the read bounded.
        count = std::min(count, Remaining());
        const auto part = data_.Span(pos_, count, "region data");
        pos_ += count;
        return part;
    }

private:
    TByteReader data_;
    std::size_t pos_ = 0;
};

void PutI32(std::vector<std::uint8_t>& out, std::int32_t v) {
    AppendU32(out, static_cast<std::uint32_t>(v));
}

} // namespace

// Rectangles without area are dropped, so they neither stretch the bounds nor count in saved data:
// {5, 5, 5, 9} has left equal to right and is left out.
TPlasmaRegion::TPlasmaRegion(const std::vector<TRegionRect>& rects) {
    for (const auto& r : rects)
        if (r.left < r.right && r.top < r.bottom)
            rects_.push_back(r);
}

TRegionRect TPlasmaRegion::Bounds() const {
    if (rects_.empty())
        return {};
    // Starting from the first rectangle matters: starting from zeros would pull the point 0, 0
    // into the bounds. The built-in outline gives 2, 1, 297, 117.
    TRegionRect b = rects_.front();
    for (const auto& r : rects_) {
        b.left = std::min(b.left, r.left);
        b.top = std::min(b.top, r.top);
        b.right = std::max(b.right, r.right);
        b.bottom = std::max(b.bottom, r.bottom);
    }
    return b;
}

// Right and bottom are exclusive: {9, 1, 290, 2} holds x from 9 to 289 in row 1 alone.
bool TPlasmaRegion::Contains(int x, int y) const {
    return std::any_of(rects_.begin(), rects_.end(), [x, y](const TRegionRect& r) {
        return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
    });
}

// The header is four values and the four bounds, 32 bytes, followed by 16 bytes per rectangle. The
// 12 rectangles of the built-in outline give a size field of 192 and a block of 224 bytes.
std::vector<std::uint8_t> TPlasmaRegion::RegionData() const {
    std::vector<std::uint8_t> out;
    const auto count = static_cast<std::uint32_t>(rects_.size());
    out.reserve(kHeaderSize + count * kRectSize);
    const TRegionRect b = Bounds();
    AppendU32(out, kHeaderSize);
    AppendU32(out, kRectangles);
    AppendU32(out, count);
    AppendU32(out, count * kRectSize);
    for (std::int32_t v : {b.left, b.top, b.right, b.bottom})
        PutI32(out, v);
    for (const auto& r : rects_)
        for (std::int32_t v : {r.left, r.top, r.right, r.bottom})
            PutI32(out, v);
    return out;
}

TPlasmaRegion TPlasmaRegion::FromRegionData(std::span<const std::uint8_t> block) {
    // Checked up front, so the header reads below cannot run out of data.
    if (block.size() < kHeaderSize)
        throw EPlasmaRegionError("Region data of " + std::to_string(block.size()) +
                                 " bytes is shorter than its 32-byte header");
    TRegionCursor in(block);
    const std::uint32_t headerSize = in.U32("the header size");
    if (headerSize != kHeaderSize)
        throw EPlasmaRegionError("Region data header size is " + std::to_string(headerSize) +
                                 ", expected 32");
    const std::uint32_t type = in.U32("the region type");
    if (type != kRectangles)
        throw EPlasmaRegionError("Region data type is " + std::to_string(type) +
                                 ", expected 1 (rectangles)");
    const std::uint32_t count = in.U32("the rectangle count");
    in.U32("the region size"); // informational; the count decides
    for (int i = 0; i < 4; ++i)
        in.I32("the bounding rectangle"); // recomputed from the rectangles
    // The count is compared with the bytes really present before anything is reserved, so a huge
    // claimed count cannot cause a huge allocation. A block of 64 bytes has room for (64 - 32) /
    // 16 = 2 rectangles; a smaller count is accepted and the rest is not read.
    const std::size_t room = in.Remaining() / kRectSize;
    if (count > room)
        throw EPlasmaRegionError("Region data claims " + std::to_string(count) +
                                 " rectangles but holds room for " + std::to_string(room));
    std::vector<TRegionRect> rects;
    rects.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        TRegionRect r;
        r.left = in.I32("a rectangle");
        r.top = in.I32("a rectangle");
        r.right = in.I32("a rectangle");
        r.bottom = in.I32("a rectangle");
        rects.push_back(r);
    }
    // The constructor filters again, so the region can hold fewer rectangles than the block
    // counted.
    return TPlasmaRegion(rects);
}

// A byte count comes before the block, and LoadData reads the same form. An empty region is just a
// count of 0, four bytes; the built-in outline takes 4 + 224 = 228.
std::vector<std::uint8_t> TPlasmaRegion::SaveData() const {
    std::vector<std::uint8_t> out;
    if (rects_.empty()) {
        AppendU32(out, 0);
        return out;
    }
    const auto block = RegionData();
    AppendU32(out, static_cast<std::uint32_t>(block.size()));
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

TPlasmaRegion TPlasmaRegion::LoadData(std::span<const std::uint8_t> data) {
    TRegionCursor in(data);
    const std::int32_t size = in.I32("the region byte count");
    // Zero or a negative count means no region, and then nothing may follow it.
    if (size <= 0) {
        if (in.Remaining() != 0)
            throw EPlasmaRegionError("Region property without a region has " +
                                     std::to_string(in.Remaining()) + " bytes after its count");
        return {};
    }
    // The announced size must match exactly, so both a cut-off property and one with extra bytes
    // are refused. The cast cannot change the value, as size is positive here.
    if (static_cast<std::uint64_t>(size) != in.Remaining())
        throw EPlasmaRegionError("Region property announces " + std::to_string(size) +
                                 " bytes but holds " + std::to_string(in.Remaining()));
    return FromRegionData(in.Bytes(static_cast<std::size_t>(size)));
}

std::vector<std::uint8_t> TPlasmaRegion::MaskBits(int width, int height) const {
    // Negative sizes become 0, because std::clamp below needs its lower limit not to exceed the
    // upper one.
    width = std::max(width, 0);
    height = std::max(height, 0);
    // Rows are padded to whole bytes: a width of 300 takes (300 + 7) / 8 = 38 bytes, so a mask of
    // 300 by 120 has 4560. Within a byte the lowest bit is the leftmost pixel: x = 10 sets bit 2
    // of byte 1.
    const std::size_t stride = (static_cast<std::size_t>(width) + 7) / 8;
    std::vector<std::uint8_t> bits(stride * static_cast<std::size_t>(height), 0);
    for (const auto& r : rects_) {
        // Parts of a rectangle outside the mask are cut off, which keeps the byte index below
        // within bits.
        const int left = std::clamp<std::int64_t>(r.left, 0, width);
        const int right = std::clamp<std::int64_t>(r.right, 0, width);
        const int top = std::clamp<std::int64_t>(r.top, 0, height);
        const int bottom = std::clamp<std::int64_t>(r.bottom, 0, height);
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x)
                bits[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) / 8] |=
                    static_cast<std::uint8_t>(1u << (x % 8));
    }
    return bits;
}

// An outline with stepped corners, widest from x 2 to 296 in rows 8 to 109. Row 0 and rows 117 to
// 119 of the 120-row skin lie outside it.
TPlasmaRegion MainWindowRegion() {
    return TPlasmaRegion({{9, 1, 290, 2},
                          {7, 2, 292, 3},
                          {6, 3, 293, 4},
                          {5, 4, 294, 5},
                          {4, 5, 295, 6},
                          {3, 6, 296, 8},
                          {2, 8, 297, 110},
                          {3, 110, 296, 112},
                          {4, 112, 295, 114},
                          {5, 114, 294, 115},
                          {7, 115, 293, 116},
                          {9, 116, 291, 117}});
}

std::vector<std::uint8_t> TSkinPicture::ToRgb() const {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(pixels.size() * 3);
    for (std::uint8_t index : pixels) {
        // An index beyond the palette gets a default colour instead of reading past its end.
        const TColor c = index < palette.size() ? palette[index] : TColor{};
        rgb.insert(rgb.end(), {c.r, c.g, c.b});
    }
    return rgb;
}

TSkinPicture MainWindowSkin() {
    // Three ramps of 85 shades each: title band, body, panel.
    constexpr int kShades = 85;
    struct TRamp {
        TSkinPicture::TColor dark, light;
    };
    constexpr TRamp kRamps[3] = {{{18, 52, 96}, {78, 138, 190}},
                                 {{62, 122, 172}, {168, 212, 238}},
                                 {{150, 194, 222}, {238, 247, 252}}};
    TSkinPicture pic;
    pic.width = 300;
    pic.height = 120;
    for (const auto& ramp : kRamps)
        for (int i = 0; i < kShades; ++i) {
            auto mix = [i](std::uint8_t a, std::uint8_t b) {
                // Multiplying before dividing keeps the steps in whole numbers: the first ramp's
                // red at i = 42 is 18 + 60 * 42 / 84 = 48. The last shade, i = 84, hits the light
                // colour exactly.
                return static_cast<std::uint8_t>(a + (b - a) * i / (kShades - 1));
            };
            pic.palette.push_back({mix(ramp.dark.r, ramp.light.r), mix(ramp.dark.g, ramp.light.g),
                                   mix(ramp.dark.b, ramp.light.b)});
        }

    const TPlasmaRegion outline = MainWindowRegion();
    auto shade = [](int ramp, double level) {
        // The clamp keeps a level inside its own ramp; without it a bright shade would spill into
        // the next ramp's dark end. Ramp 1 at level 14 is index 99.
        const int i = std::clamp(static_cast<int>(std::lround(level)), 0, kShades - 1);
        return static_cast<std::uint8_t>(ramp * kShades + i);
    };
    auto inPanel = [](int x, int y) {
        // A rectangle with cut corners around the progress bar and the status line.
        if (x < 8 || x > 291 || y < 59 || y > 111)
            return false;
        // Distances to the nearest vertical and horizontal side; a sum below 3 cuts six pixels off
        // each corner. (8, 59) gives 0 and is out, (11, 59) gives 3 and is in.
        const int dx = std::min(x - 8, 291 - x), dy = std::min(y - 59, 111 - y);
        return dx + dy >= 3;
    };
    constexpr int kBand = 24; // rows of the title band
    pic.pixels.resize(static_cast<std::size_t>(pic.width) * pic.height);
    for (int y = 0; y < pic.height; ++y)
        for (int x = 0; x < pic.width; ++x) {
            // The mean of four sine waves lies between -1 and 1, so a factor such as 8 below
            // shifts the shade by at most 8 steps.
            const double plasma =
                (std::sin(x / 16.0) + std::sin(y / 9.0) + std::sin((x + y) / 22.0) +
                 std::sin(std::hypot(x - 150.0, y - 60.0) / 12.0)) /
                4.0;
            std::uint8_t p;
            // An outline pixel with at least one of its four neighbours outside, such as (2, 50),
            // whose left neighbour is not in the region.
            const bool edge = outline.Contains(x, y) &&
                              (!outline.Contains(x - 1, y) || !outline.Contains(x + 1, y) ||
                               !outline.Contains(x, y - 1) || !outline.Contains(x, y + 1));
            // The order decides: the border wins over the bands, and the panel over its rim. The
            // rim test looks one pixel diagonally inward, so (7, 70) belongs to it because (8, 71)
            // is in the panel.
            if (edge)
                p = shade(0, 6);
            else if (y < kBand - 1)
                p = shade(0, 58 - y * 1.6 + plasma * 8);
            else if (y == kBand - 1)
                p = shade(0, 4);
            else if (y == kBand)
                p = shade(1, 84);
            else if (inPanel(x, y))
                p = shade(2, 62 + (111 - y) * 0.3 + plasma * 5);
            else if (inPanel(x + 1, y + 1) || inPanel(x - 1, y - 1))
                p = shade(1, 14); // the panel's sunken rim
            else
                p = shade(1, 70 - (y - kBand) * 0.45 + plasma * 12);
            pic.pixels[static_cast<std::size_t>(y) * pic.width + x] = p;
        }
    return pic;
}

TPlasmaForm::TPlasmaForm(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {
    box(FL_NO_BOX);
}

void TPlasmaForm::SetPicture(const TSkinPicture& picture) {
    // An empty picture is ignored and the one already set stays.
    if (picture.Empty())
        return;
    // Converted once here, since draw hands FLTK three bytes per pixel. The buffer and the two
    // sizes must change together, because draw reads the buffer by those sizes.
    rgb_ = picture.ToRgb();
    pictureW_ = picture.width;
    pictureH_ = picture.height;
    size(pictureW_, pictureH_);
    if (Fl_Window* win = window())
        win->size(pictureW_, pictureH_);
    redraw();
}

void TPlasmaForm::SetMask(TPlasmaRegion mask) {
    mask_ = std::move(mask);
    // Before the window is shown it has no X window to shape, so the mask is just kept and
    // ApplyMask has to be called after showing.
    if (Fl_Window* win = window(); win && win->shown())
        ApplyMask();
}

bool TPlasmaForm::ApplyMask() {
    Fl_Window* win = window();
    if (!win || !win->shown() || !fl_display)
        return false;
    // The extension is queried on the first call that gets this far and the answer is kept; the
    // check above makes sure that a display is open by then.
    static const bool hasShape = [] {
        int eventBase = 0, errorBase = 0;
        return XShapeQueryExtension(fl_display, &eventBase, &errorBase) != 0;
    }();
    if (!hasShape)
        return false;
    const Window xid = fl_xid(win);
    if (mask_.Empty()) {
        // Setting None as the mask removes an earlier shape and makes the window rectangular
        // again.
        XShapeCombineMask(fl_display, xid, ShapeBounding, 0, 0, None, ShapeSet);
    } else {
        // The X bitmap layout of MaskBits is what XCreateBitmapFromData takes.
        auto bits = mask_.MaskBits(win->w(), win->h());
        Pixmap bitmap =
            XCreateBitmapFromData(fl_display, xid, reinterpret_cast<const char*>(bits.data()),
                                  static_cast<unsigned>(win->w()), static_cast<unsigned>(win->h()));
        XShapeCombineMask(fl_display, xid, ShapeBounding, 0, 0, bitmap, ShapeSet);
        // The server has taken the shape from the bitmap by the time it handles this request, so
        // the bitmap need not outlive the call.
        XFreePixmap(fl_display, bitmap);
    }
    // Sends the requests now instead of leaving them in Xlib's buffer until a later call.
    XFlush(fl_display);
    return true;
}

void TPlasmaForm::draw() {
    if (rgb_.empty())
        return;
    fl_draw_image(rgb_.data(), x(), y(), pictureW_, pictureH_, 3);
}

int TPlasmaForm::handle(int event) {
    Fl_Window* win = window();
    switch (event) {
    case FL_PUSH:
        // The drag works from this starting point rather than from step to step: pressed at 500
        // with the window at 200, a pointer at 530 puts the window at 200 + 530 - 500 = 230.
        downRootX_ = Fl::event_x_root();
        downRootY_ = Fl::event_y_root();
        if (win) {
            downWinX_ = win->x();
            downWinY_ = win->y();
        }
        // FLTK sends the drag and release events to the widget that accepted the push, so
        // returning 0 here would end the dragging.
        return 1;
    case FL_DRAG:
        // Screen coordinates: the window moves under the pointer while it drags.
        if (win && moveable_ && (Fl::event_state() & FL_BUTTONS) == FL_BUTTON1)
            win->position(downWinX_ + Fl::event_x_root() - downRootX_,
                          downWinY_ + Fl::event_y_root() - downRootY_);
        return 1;
    case FL_RELEASE:
        return 1;
    default:
        return Fl_Widget::handle(event);
    }
}

} // namespace vm
