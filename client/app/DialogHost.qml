import QtQuick
import QtQuick.Controls
import Velmor.Ui
import Velmor.Connect
import Velmor.Train
import Velmor.Update

// Opens the view that belongs to each dialog the C++ flows ask for.
Item {
    id: host

    // The dialogs that are open, oldest first; while one is, the keyboard belongs to it.
    property var openViews: []
    readonly property int openCount: openViews.length
    // The last open dialog has closed: the focus goes back to the window below.
    signal allClosed()

    function viewClosed(popup) {
        openViews = openViews.filter(view => view !== popup);
        // A flow may open its next dialog before this one has finished closing (Settings, then
        // the credentials; the offer, then the progress). A closing popup hands the focus back
        // to the window, so the dialog still open takes it again; a window left without one
        // gets its focus back from the screen.
        Qt.callLater(host.settleFocus);
    }
    function settleFocus() {
        if (openViews.length === 0) {
            host.allClosed();
            return;
        }
        const top = openViews[openViews.length - 1];
        if (!top.activeFocus)
            top.forceActiveFocus();
    }

    Component {
        id: settingsView
        SettingsDialogView {}
    }
    Component {
        id: credentialsView
        TrainCredentialsDialogView {}
    }
    Component {
        id: serverView
        ServerDialogView {}
    }
    Component {
        id: updateOfferView
        UpdateOfferDialogView {}
    }
    Component {
        id: updateProgressView
        UpdateProgressDialogView {}
    }
    Component {
        id: updateFailedView
        UpdateFailedDialogView {}
    }

    Connections {
        target: DialogPresenter
        function onOpenRequested(dialog) {
            const view = dialog.kind === "settings" ? settingsView
                       : dialog.kind === "trainCredentials" ? credentialsView
                       : dialog.kind === "updateOffer" ? updateOfferView
                       : dialog.kind === "updateProgress" ? updateProgressView
                       : dialog.kind === "updateFailed" ? updateFailedView
                       : dialog.kind === "server" ? serverView : null;
            if (!view) {
                dialog.dismiss();
                return;
            }
            const popup = view.createObject(host.Overlay.overlay, { dialog: dialog });
            dialog.setView(popup);
            host.openViews = host.openViews.concat([popup]);
            popup.closed.connect(() => {
                if (host) // gone when the window closes with a dialog open
                    host.viewClosed(popup);
            });
            popup.open();
        }
    }
}
