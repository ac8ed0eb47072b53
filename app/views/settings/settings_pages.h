// The settings window's pages: General, Appearance, one per mail account, Calendar, Sections,
// VIPs, Snippets, AI, Agents, Activity and About. Each is built afresh whenever it is shown: it
// reads what it shows from the core or the app model then, and writes each change back at once or
// through its save bar.
#pragma once

#include <QDialog>
#include <QWidget>

#include <functional>

#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"

namespace vorel::views {

class UpdateChecker;

// What every page is built with.
struct PageContext {
  app::AppModel& model;
  app::ThemeStore& theme;
  UpdateChecker* updater = nullptr;
  // The account page calls it once its account is removed.
  std::function<void()> accountRemoved;
};

// The page for `page`, a child of `parent`.
QWidget* makeSettingsPage(const app::SettingsPage& page, const PageContext& context,
                          QWidget* parent);

QWidget* makeGeneralPage(const PageContext& context, QWidget* parent);
QWidget* makeAboutPage(const PageContext& context, QWidget* parent);
QWidget* makeAccountPage(int64_t accountId, const PageContext& context, QWidget* parent);
QWidget* makeSectionsPage(const PageContext& context, QWidget* parent);
QWidget* makeVipsPage(const PageContext& context, QWidget* parent);
QWidget* makeSnippetsPage(const PageContext& context, QWidget* parent);
QWidget* makeAppearancePage(const PageContext& context, QWidget* parent);
QWidget* makeCalendarPage(const PageContext& context, QWidget* parent);
// The first-run calendar sheet, over `parent`; it deletes itself once closed.
QDialog* makeCalendarIntroSheet(app::AppModel& model, const app::ThemeStore& theme,
                                QWidget* parent);
// Settings › AI, Agents and Activity (app/views/ai).
QWidget* makeAiPage(const PageContext& context, QWidget* parent);
QWidget* makeAgentsPage(const PageContext& context, QWidget* parent);
QWidget* makeActivityPage(const PageContext& context, QWidget* parent);

}  // namespace vorel::views
