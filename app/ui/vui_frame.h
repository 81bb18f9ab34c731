#pragma once
// The painted soft shadow of our frameless windows (main window, About,
// site login). The band needs a compositor: without one a translucent
// window shows black where the shadow would be, so the band is dropped.
class QWidget;

namespace vui {

// True when windows can be translucent (an X11 compositing manager runs).
bool compositingActive();
// Tests replace the probe; 1 forces yes, 0 forces no, -1 asks the system.
void setCompositingOverride(int value);
// The shadow band's width for the current display: 10 or 0.
int frameMargin();
// Makes a window frameless, and translucent when the band is drawn.
void applyFrame(QWidget* window);
// The eleven grey outlines of the shadow, drawn over the band.
void paintFrameShadow(QWidget* window);

}  // namespace vui
