#include "app/views/desktop/browser.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <utility>

namespace vorel::views {

bool openInBrowser(const std::string& url, std::function<void()> failed,
                   const std::string& launcher) {
  auto* process = new QProcess;
  process->setProgram(QString::fromStdString(launcher));
  process->setArguments({QString::fromStdString(url)});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  QObject::connect(process, &QProcess::finished, process,
                   [process, failed = std::move(failed)](int code, QProcess::ExitStatus status) {
                     process->deleteLater();
                     if ((status != QProcess::NormalExit || code != 0) && failed) failed();
                   });
  process->start();
  if (!process->waitForStarted()) {
    delete process;
    return false;
  }
  return true;
}

}  // namespace vorel::views
