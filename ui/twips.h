#pragma once

#include <QRect>
#include <QSize>

namespace tarvolin::ui {

// Positions and sizes of the windows are given in twips: 15 twips make one
// device-independent pixel (Qt scales those for high-DPI screens).
constexpr int kTwipsPerPixel = 15;

constexpr int px(int twips)
{
    return (twips + kTwipsPerPixel / 2) / kTwipsPerPixel;
}
constexpr int toTwips(int pixels)
{
    return pixels * kTwipsPerPixel;
}

inline QRect twipsRect(int left, int top, int width, int height)
{
    return QRect(px(left), px(top), px(width), px(height));
}

inline QSize twipsSize(int width, int height)
{
    return QSize(px(width), px(height));
}

} // namespace tarvolin::ui
