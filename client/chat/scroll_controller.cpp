#include "scroll_controller.h"

#include <QPropertyAnimation>
#include <QQuickWindow>

#include <algorithm>

void ScrollController::attach(QQuickItem *list)
{
    m_list = list;
}

void ScrollController::detach(QQuickItem *list)
{
    if (m_list == list)
        m_list = nullptr;
}

QQuickItem *ScrollController::list() const
{
    return m_list && m_list->isVisible() && m_list->window() ? m_list.data() : nullptr;
}

void ScrollController::scrollToBottomAfterNextFrame()
{
    QQuickItem *item = list();
    if (!item)
        return;
    QQuickWindow *window = item->window();
    // The next frame's synchronisation comes after the layout pass that includes this change;
    // a frameSwapped could still belong to a frame already in flight on the render thread and
    // measure a stale list. The signal may come from the render thread; the queued connection
    // brings it back here.
    m_waitingForFrame = true;
    QObject::connect(window, &QQuickWindow::afterSynchronizing, this, &ScrollController::animateToEnd,
                     Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    window->update();
}

namespace {
// Where the list's content stands when its end is shown.
qreal endOf(const QQuickItem *list)
{
    const qreal contentHeight = list->property("contentHeight").toReal();
    const qreal originY = list->property("originY").toReal();
    const qreal topMargin = list->property("topMargin").toReal();
    const qreal bottomMargin = list->property("bottomMargin").toReal();
    const qreal minY = originY - topMargin;
    return std::max(minY, originY + contentHeight + bottomMargin - list->height());
}
} // namespace

void ScrollController::showEnd(QQuickItem *list) const
{
    if (!list)
        return;
    // The view builds the last items on the way (their heights were only estimated before);
    // then the content moves the rest of the way, down to the bottom margin.
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    list->setProperty("contentY", endOf(list));
}

bool ScrollController::page(QQuickItem *list, int direction)
{
    if (!list || direction == 0)
        return list && list->property("atYEnd").toBool();
    // A page is the user's own move: a scroll to the end still under way would undo it.
    if (m_animation)
        m_animation->stop();
    // A line of the previous page stays in view, so the eye keeps its place.
    constexpr qreal overlap = 48;
    const qreal step = std::max<qreal>(list->height() - overlap, list->height() / 2);
    const auto start = [list] {
        return list->property("originY").toReal() - list->property("topMargin").toReal();
    };
    const qreal target = list->property("contentY").toReal() + (direction < 0 ? -step : step);
    if (direction > 0 && target >= endOf(list)) {
        showEnd(list); // also builds the last items, whose heights were only estimated
    } else if (direction < 0 && target <= start()) {
        // The same for the first items; then the top margin shows too.
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        list->setProperty("contentY", start());
    } else {
        list->setProperty("contentY", target);
    }
    return list->property("atYEnd").toBool();
}

bool ScrollController::isScrolling() const
{
    return m_waitingForFrame || (m_animation && m_animation->state() == QAbstractAnimation::Running);
}

void ScrollController::animateToEnd()
{
    m_waitingForFrame = false;
    QQuickItem *item = list();
    if (!item)
        return;
    const qreal maxY = endOf(item);

    // A newer request replaces the running animation instead of fighting it.
    if (m_animation)
        m_animation->stop();
    auto *animation = new QPropertyAnimation(item, "contentY", item);
    animation->setDuration(180);
    // Material's standard ease-out: cubic-bezier(0, 0, 0.58, 1).
    QEasingCurve easeOut(QEasingCurve::BezierSpline);
    easeOut.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    animation->setEasingCurve(easeOut);
    animation->setEndValue(maxY);
    // The list only estimates the height of items it has not built yet; once they are built
    // on the way down, the true end may lie a little further.
    QObject::connect(animation, &QAbstractAnimation::finished, item, [this, item] {
        if (!item->property("atYEnd").toBool())
            showEnd(item);
    });
    m_animation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}
