#pragma once

#include <functional>

class QObject;
class QQuickItem;

// Runs `action` once, on the GUI thread, after the item's window has put its next frame on
// screen: the window's first frame when it has only just been created. An item that has no window
// yet waits for the one it is put in. Nothing runs once `context` is gone.
void afterNextFrame(QQuickItem *item, QObject *context, std::function<void()> action);
