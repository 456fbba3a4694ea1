/*
 * Runs the settings dialog through an abstract toolkit and view, with the actual saving,
 * connecting and disconnecting supplied by the caller as actions. The created event fills the form
 * and subscribes to status changes; the clicked event reads the form back, checks it and calls the
 * matching action. Connecting runs in the background and posts its outcome back to the user
 * interface. Because such a task or a status message can arrive late, they share a small state
 * object that tells whether the view still exists.
 */
#include "kestrunetray/settings_dialog.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/run_cmd.h"
#include "kestrunetray/i18n.h"

namespace kestrune::app {

namespace {

// Not translated: each language is named in itself.
const std::vector<std::string> kLanguages = {"English", "Deutsch"};

// Shared with the Connect task, which may finish after the dialog has gone.
struct dialogState {
  // Set when the dialog is created and cleared after it has ended; it is not owned here.
  DialogView* view = nullptr;
  bool closed = false;  // user-interface thread only
};

// A state without an icon of its own gets the one for Failed; if that is missing too, the icon
// stays as it was. Connect and Disconnect are enabled in opposition, so only one of them can be
// clicked.
void showStatus(DialogView& v, const std::map<State, IconId>& icons, State state, const std::string& detail) {
  auto it = icons.find(state);
  if (it == icons.end()) it = icons.find(State::Failed);
  if (it != icons.end()) v.setIcon(Field::HeaderIcon, it->second);
  v.setText(Field::HeaderLabel, std::string(tr("dlg.status")) + " " + Label(state));
  v.setText(Field::Detail, detail);
  v.setVisible(Field::Detail, !detail.empty());
  v.setEnabled(Field::Connect, !Active(state));
  v.setEnabled(Field::Disconnect, Active(state));
}

void showError(DialogView& v, const base::Error& e) { v.messageBox(std::string(tr("msg.failed")), e.message()); }

}  // namespace

// The server and identifier are trimmed, but the key is taken exactly as typed. TCPFallback has no
// field and keeps its default here, so the caller has to carry it over.
settingsInput collectForm(const DialogView& v) {
  settingsInput in;
  in.settings.Server = std::string(base::trimSpace(v.text(Field::Server)));
  in.settings.LocalID = std::string(base::trimSpace(v.text(Field::LocalID)));
  in.settings.ConnectOnStart = v.checked(Field::ConnectOnStart);
  in.settings.StartWithWindows = v.checked(Field::Autostart);
  // Index 1 is "Deutsch" in kLanguages; any other selection, including none, gives English. The
  // order must agree with the list and with the setChoices call.
  in.language = v.selected(Field::Language) == 1 ? "de" : "en";
  in.psk = v.text(Field::Psk);
  return in;
}

// An empty key field means "keep the stored key", so it is an error only when none is stored.
base::Error checkInput(const settingsInput& in, bool keyStored) {
  if (auto e = in.settings.Validate()) return e;
  if (in.psk.empty() && !keyStored) return base::Error::New(std::string(tr("msg.pskMissing")));
  return {};
}

base::Error runSettingsDialog(const dialogHost& host, const Settings& settings, std::string_view language,
                              bool keyStored, const dialogActions& actions) {
  // Static, because icons may refer to it and the status listener keeps that reference.
  static const std::map<State, IconId> kNoIcons;
  const auto& icons = host.icons ? *host.icons : kNoIcons;
  Toolkit& tk = *host.toolkit;
  auto state = std::make_shared<dialogState>();
  std::function<void()> cancelListener;

  DialogEvents events;
  events.created = [&](DialogView& v) {
    state->view = &v;
    v.setText(Field::ServerLabel, std::string(tr("dlg.server")));
    v.setText(Field::Server, settings.Server);
    v.setText(Field::LocalIDLabel, std::string(tr("dlg.localID")));
    v.setText(Field::LocalID, settings.LocalID);
    v.setText(Field::PskLabel, std::string(tr("dlg.psk")));
    // A stored key is never shown; the cue text tells the user whether one exists.
    v.setText(Field::Psk, "");
    v.setCue(Field::Psk, std::string(tr(keyStored ? "dlg.pskCueSaved" : "dlg.pskCueNew")));
    v.setText(Field::LanguageLabel, std::string(tr("dlg.language")));
    v.setChoices(Field::Language, kLanguages, language == "de" ? 1 : 0);
    v.setText(Field::ConnectOnStart, std::string(tr("dlg.connectOnStart")));
    v.setChecked(Field::ConnectOnStart, settings.ConnectOnStart);
    v.setText(Field::Autostart, std::string(tr("dlg.autostart")));
    v.setChecked(Field::Autostart, settings.StartWithWindows);
    v.setText(Field::Connect, std::string(tr("dlg.connect")));
    v.setText(Field::Disconnect, std::string(tr("dlg.disconnect")));
    v.setText(Field::Cancel, std::string(tr("dlg.cancel")));
    v.setText(Field::Save, std::string(tr("dlg.save")));

    if (host.track) host.track(&v);
    showStatus(v, icons, actions.status.state, actions.status.detail);
    if (actions.subscribe) {
      // Holds the shared state by value, so a late message finds closed set and leaves the view
      // alone.
      cancelListener = actions.subscribe([state, &icons](State s, const std::string& detail) {
        if (state->view && !state->closed) showStatus(*state->view, icons, s, detail);
      });
    }
  };

  events.clicked = [&](Field f) {
    DialogView* v = state->view;
    if (!v) return;
    switch (f) {
      case Field::Save: {
        auto in = collectForm(*v);
        in.settings.TCPFallback = settings.TCPFallback;  // not on the form: kept as loaded
        if (auto e = checkInput(in, keyStored)) return showError(*v, e);
        // On failure the dialog stays open with the input intact, so the user can correct it and
        // save again.
        if (auto e = actions.save(in, true)) return showError(*v, e);
        v->close();
        return;
      }
      case Field::Connect: {
        auto in = collectForm(*v);
        in.settings.TCPFallback = settings.TCPFallback;  // not on the form: kept as loaded
        if (auto e = checkInput(in, keyStored)) return showError(*v, e);
        // Disabled before the task starts, so a second click cannot begin another attempt.
        v->setEnabled(Field::Connect, false);
        // The action and the input are owned by the task, since it may outlive the dialog; the
        // toolkit is only referenced and must outlive the task. The view is touched solely in the
        // posted part.
        tk.background([connect = actions.connect, in = std::move(in), state, &tk] {
          auto e = connect(in);
          tk.post([state, e] {
            // Nothing is done on success: the buttons then follow the status messages.
            if (state->closed || !state->view || !e) return;
            state->view->setEnabled(Field::Connect, true);
            showError(*state->view, e);
          });
        });
        return;
      }
      case Field::Disconnect:
        actions.disconnect();
        return;
      case Field::Cancel:
        // Nothing is kept of a key typed and then abandoned.
        v->setText(Field::Psk, "");
        v->close();
        return;
      default:
        return;
    }
  };

  DialogLook look;
  look.title = std::string(tr("dlg.title"));
  look.icon = host.appIcon;
  auto err = tk.runDialog(look, std::move(events));
  // Unsubscribing comes first, then the host forgets the view, and finally the shared state is
  // marked closed for connect results still to come.
  if (cancelListener) cancelListener();
  if (state->view && host.track) host.track(nullptr);
  state->closed = true;
  state->view = nullptr;
  return err;
}

}  // namespace kestrune::app
