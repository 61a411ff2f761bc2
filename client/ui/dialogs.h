#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <memory>
#include <optional>

class QJSEngine;
class QQmlEngine;

// The state behind one opening of a modal dialog. The dialog is attached from the state's
// creation until it closes; it closes once, with or without a result.
class DialogState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the flow that opens the dialog")
    Q_PROPERTY(QString kind READ kind CONSTANT)
    Q_PROPERTY(bool attached READ attached NOTIFY closed)

public:
    explicit DialogState(QString kind, QObject *parent = nullptr);

    QString kind() const { return m_kind; }
    bool attached() const { return m_attached; }

    // Cancel, Escape or a click outside: closes with no result.
    Q_INVOKABLE void dismiss() { close(); }
    // The view that shows this state; the state outlives it, so the view never reads a dead one.
    Q_INVOKABLE void setView(QObject *view) { m_view = view; }
    QObject *view() const { return m_view; }

Q_SIGNALS:
    void closed();

protected:
    // Closes the dialog; later calls do nothing.
    void close();

private:
    QString m_kind;
    bool m_attached = true;
    QPointer<QObject> m_view;
};

// Deletes a dialog state once control is back in the event loop (it may be closing inside one
// of its own signal emissions) and once the view showing it is gone.
struct DeleteLater {
    void operator()(QObject *object) const;
};
template<typename T>
using DialogPtr = std::unique_ptr<T, DeleteLater>;

// Shows the dialog through the platform and finishes when it has closed.
QCoro::Task<> showModal(DialogState *dialog);

// What a dialog's paste button gets from the clipboard: its text, or the failure to show on the
// dialog's error line when it holds no text or cannot be read.
struct Pasted {
    QString text;
    QString failure;
};
// No value when the dialog closed while the clipboard answered: the caller then changes nothing.
QCoro::Task<std::optional<Pasted>> pasteFromClipboard(DialogState *dialog);

// Where the QML layer learns that a dialog should open.
class DialogPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    static DialogPresenter *instance();
    static DialogPresenter *create(QQmlEngine *, QJSEngine *);

Q_SIGNALS:
    void openRequested(DialogState *dialog);

private:
    // Private, so the QML engine takes the one instance from create() instead of making its own.
    DialogPresenter() = default;
};
