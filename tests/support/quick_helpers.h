#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include <memory>

class QQmlApplicationEngine;
class QQuickItem;
class QQuickWindow;

// Finding and pressing things in the real QML UI the way a screen reader does: by accessible
// name and through the accessibility press action.
QString accessibleName(QQuickItem *item);
void walkItems(QQuickItem *item, const std::function<void(QQuickItem *)> &visit);
// Visible items whose accessible name is the given text.
QList<QQuickItem *> findByAccessibleName(QQuickWindow *window, const QString &name);
// The one visible item with that name, or null when there is none or more than one.
QQuickItem *findOne(QQuickWindow *window, const QString &name);
// The one visible item with that name that a screen reader can press (a button), or null.
QQuickItem *findButton(QQuickWindow *window, const QString &name);
// True when the item offers a press action and it was performed.
bool pressAccessibly(QQuickItem *item);
void typeText(QQuickWindow *window, const QString &text);

// The accessible name of the item that has the keyboard focus; empty when none has.
QString focusedName(QQuickWindow *window);
// Presses Tab (or Shift+Tab) once per step and returns the focused item's accessible name after
// each press.
QStringList tabWalk(QQuickWindow *window, int steps, bool backwards = false);

// Loads the real application window (Material style) and waits until it is shown.
QQuickWindow *loadVelmorApp(std::unique_ptr<QQmlApplicationEngine> &engine);
// Makes the running test function fail on the errors the QML engine reports (a name a component
// cannot see, a binding that throws, a value it cannot assign, as when a C++ property a binding
// reads was renamed): QML logs those and goes on, drawing a wrong screen.
void failOnQmlErrors();
// Saves a picture of the window into VELMOR_SCREENSHOT_DIR, when that is set.
void saveScreenshotIfAsked(QQuickWindow *window, const QString &name);
