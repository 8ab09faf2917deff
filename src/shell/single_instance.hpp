// One running instance per user and application identifier. The first instance listens on a
// local socket in a folder that only the user may enter (the runtime folder, or one of the
// program's own); a lock file keeps two instances that start at the same moment from both
// becoming the first. A later launch hands its arguments and working folder to the first
// instance and ends.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;

namespace tovik::shell {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  using Callback = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  enum class Outcome { First, HandedOver, Failed };

  // Becomes the first instance, or hands `args` and `cwd` over to the running one.
  // `socket_folder` is an absolute path to a folder of this user's that nobody else may use
  // (made 0700 when missing); any other folder is refused and the claim fails.
  SingleInstance(const QString& socket_folder, const QString& app_id);
  ~SingleInstance() override;

  Outcome claim(const std::vector<std::string>& args, const std::string& cwd);
  // Called in the first instance for every later launch.
  void on_second_launch(Callback callback) { callback_ = std::move(callback); }
  // Stops listening, so that a restarted program can become the first instance.
  void release();
  const QString& error() const { return error_; }

 private:
  bool hand_over(const std::vector<std::string>& args, const std::string& cwd);
  void accept_connection();

  QString socket_folder_;
  QString socket_path_;
  QString lock_path_;
  std::unique_ptr<QLocalServer> server_;
  Callback callback_;
  QString error_;
};

}  // namespace tovik::shell
