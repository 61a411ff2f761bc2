#pragma once

#include <QAbstractAnimation>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

// The message list registers itself here; scrolling goes to whatever list is attached.
class ScrollController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the chat screen state")

public:
    using QObject::QObject;
    Q_INVOKABLE void attach(QQuickItem *list);
    Q_INVOKABLE void detach(QQuickItem *list);
    QQuickItem *list() const;

    // After the next frame, animates the list to its end (180 ms, ease-out) if a list is
    // attached then.
    void scrollToBottomAfterNextFrame();
    void animateToEnd();
    // Shows the list's end at once, its bottom margin included (the view's own
    // positionViewAtEnd stops at the last item and leaves the margin below the view).
    Q_INVOKABLE void showEnd(QQuickItem *list) const;
    // A scroll to the end is waiting for its frame or running.
    bool isScrolling() const;
    // PageUp / PageDown: moves the list by its height less a line of overlap, up (direction < 0)
    // or down, and stops at either end. Returns whether the list shows its end afterwards.
    Q_INVOKABLE bool page(QQuickItem *list, int direction);

private:
    QPointer<QQuickItem> m_list;
    QPointer<QAbstractAnimation> m_animation;
    bool m_waitingForFrame = false;
};
