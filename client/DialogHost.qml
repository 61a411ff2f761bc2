import QtQuick
import QtQuick.Controls
import Velmor

// Opens the view that belongs to each dialog the C++ flows ask for.
Item {
    id: host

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
            popup.open();
        }
    }
}
