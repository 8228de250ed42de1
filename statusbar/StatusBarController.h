// The tray icon and its menu: status display, Retry after a failed model load, the recent
// dictations, translate toggle, About and Quit.
#pragma once

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QtGlobal>
#include <memory>
#include <string>

#include "contracts/AbstractStatusBarController.h"
#include "StatusAppearance.h"

class StatusBarController : public AbstractStatusBarController {
public:
    // The tray icon is on screen showing `loading`.
    StatusBarController();
    // withTrayIcon false: no icon could be made; setStatus then changes nothing.
    explicit StatusBarController(bool withTrayIcon);
    ~StatusBarController() override;

    void setStatus(const AppStatus& status) override;
    // Main thread. Model download progress for the tooltip, in bytes, shown while the status
    // is loading; total 0 clears it.
    void setDownloadProgress(long long done, long long total) override;
    // The menu's first entry: "Lumvo" until a status reached the icon, then "Lumvo — ...".
    std::string statusLine() const override;
    void setRecentDictations(const std::vector<std::string>& texts) override;
    void setRetryAvailable(bool available) override;
    void setHotkeyText(const std::string& shortcut) override;

    // Menu actions.
    void toggleTranslate();
    void quitAction();
    // Runs the About dialog modally; returns once it is closed.
    void showAbout();

    QSystemTrayIcon* statusItem() const { return trayIcon.get(); }
    QMenu* menu() const { return trayMenu.get(); }
    QAction* translateItem() const { return translateAction; }
    QMenu* recentItems() const { return recentMenu; }
    QAction* pasteLastItem() const { return pasteLastAction; }
    QAction* retryItem() const { return retryAction; }
    // What the icon currently shows (empty symbol before any setStatus reached the icon).
    const StatusAppearance& shownAppearance() const { return shown; }

private:
    void buildMenu();
    void updateMenuTitle(const std::string& statusText);
    void updateToolTip();

    std::unique_ptr<QMenu> trayMenu;
    std::unique_ptr<QSystemTrayIcon> trayIcon;  // the status item; null when none was made
    QAction* translateAction = nullptr;         // owned by trayMenu
    QAction* retryAction = nullptr;             // owned by trayMenu
    QAction* hotkeyAction = nullptr;            // owned by trayMenu
    QAction* pasteLastAction = nullptr;         // owned by trayMenu
    QMenu* recentMenu = nullptr;                // owned by trayMenu
    StatusAppearance shown;
    bool loading = false;      // the status shown is loading
    std::string progressText;  // "42% (1.3 of 3.1 GB)" while the model downloads
};
