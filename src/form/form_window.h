#ifndef SHEAFLINE_FORM_FORM_WINDOW_H_
#define SHEAFLINE_FORM_FORM_WINDOW_H_

// The form's window: one row per option of a command-line definition, a Run
// button that starts the program again as a child run with the values filled
// in, and the child's output and progress bars.

#include <string>
#include <vector>

#include <QByteArray>
#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <CLI/CLI.hpp>

class QCloseEvent;
class QFormLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace sheafline::form {

class FormWindow : public QWidget {
  Q_OBJECT

 public:
  // A progress fraction of 1 fills a bar to this value.
  static constexpr int kProgressSteps = 1000;
  // A line of the child's output is shown up to this many bytes and then cut
  // with a marker; the rest of it, up to its line end, is dropped. The output
  // area keeps the last kMaxOutputLines lines.
  static constexpr qsizetype kMaxLineBytes = qsizetype{64} * 1024;
  static constexpr int kMaxOutputLines = 10000;

  // `definition` must outlive the window; the window parses it to validate
  // every run. `program` is the executable started for each run. Use on the
  // GUI thread only.
  FormWindow(CLI::App& definition, QString program, QWidget* parent = nullptr);
  ~FormWindow() override;

  // Starts one child run from the values in the window, as the Run button
  // does. Starts nothing and returns false while a run is going or when the
  // definition refuses the values (the refusal is shown in the window).
  // Every value goes joined to its option (value_words), and the validation
  // parses the very words that the child gets.
  bool run();
  bool is_running() const { return process_ != nullptr; }

 signals:
  // A run has ended: the child exited or crashed, or it could not be started.
  void run_finished();

 protected:
  // A child that is still running is killed first.
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Row;
  struct Command {
    std::vector<std::string> arguments;
    std::vector<std::pair<QString, QString>> environment;
  };

  void add_row(const CLI::Option& option);
  QWidget* make_list_cell(const CLI::Option& option, const QString& name, const QString& help,
                          Row& row);
  QWidget* make_field_cell(const CLI::Option& option, const QString& name, const QString& help,
                           Row& row);
  Command build_command() const;
  struct PendingLine {
    QByteArray text;     // at most kMaxLineBytes + 1 bytes
    bool shown = false;  // its head is shown, cut: drop the rest up to the line end
  };
  PendingLine& pending_line(QProcess::ProcessChannel channel);
  void take_output(QProcess::ProcessChannel channel);
  void take_all_output(QProcess::ProcessChannel channel);
  bool take_chunk(QProcess::ProcessChannel channel);
  void add_output(const QByteArray& chunk, QProcess::ProcessChannel channel);
  void flush_output(QProcess::ProcessChannel channel);
  void show_line(const QByteArray& line, QProcess::ProcessChannel channel, QStringList& lines);
  void show_progress(const QString& description, float fraction);
  void end_run(const QString& status);
  void stop_child();

  CLI::App& definition_;
  QString program_;
  std::vector<Row> rows_;
  QFormLayout* rows_layout_ = nullptr;
  QPushButton* run_button_ = nullptr;
  QLabel* status_ = nullptr;
  QFormLayout* bars_layout_ = nullptr;
  QHash<QString, QProgressBar*> bars_;
  QPlainTextEdit* output_ = nullptr;

  // The running child, or null; owned by the window.
  QProcess* process_ = nullptr;
  // Output of the child not yet ended by a line end, per channel.
  PendingLine pending_stdout_;
  PendingLine pending_stderr_;
};

}  // namespace sheafline::form

#endif  // SHEAFLINE_FORM_FORM_WINDOW_H_
