/*
 * Builds a form from a CLI::App, with one row per user option, and runs the same program as a
 * child with the values the user entered. Run turns the rows into command-line words and secret
 * environment variables, checks them with parse_command_line, and starts a QProcess marked with
 * kChildRunVariable. The child's standard output and error are read in chunks and split into
 * lines; pending_stdout_ and pending_stderr_ hold an unfinished line between chunks. Standard
 * output lines that read as progress become bars, and the rest go to the output pane. process_ is
 * set from start until end_run or stop_child releases it.
 */
#include "form/form_window.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

#include "base/one_line.h"
#include "form/child_run.h"
#include "form/command_line.h"
#include "form/progress.h"

namespace sheafline::form {
namespace {

// How long stop_child waits for a killed child to end before deleting its QProcess.
constexpr int kKillWaitMs = 10000;
// The child's output is read in chunks, each shown in one batch, and the
// event loop runs between two chunks, so that a flood keeps the window live.
constexpr qint64 kReadChunkBytes = qint64{256} * 1024;
constexpr int kListRows = 4;

QString qt_text(const std::string& text) { return QString::fromStdString(text); }

QString label_of(const std::string& id) {
  QString label = qt_text(id);
  if (!label.isEmpty()) label[0] = label[0].toUpper();
  return label;
}

// The word that names the option on a command line, as a flag is passed;
// empty for a positional argument, whose values go after "--".
std::string word_of(const CLI::Option& option) {
  // A flag is passed by this word alone; a value uses value_words, which joins the value to the
  // name.
  if (!option.get_lnames().empty()) return "--" + option.get_lnames().front();
  if (!option.get_snames().empty()) return "-" + option.get_snames().front();
  return {};
}

// The entries of a list that reach the child: all of them, empty ones
// included (an empty extension is a real value), unless every entry is
// empty, which leaves the list unset like an empty field.
QStringList passed_entries(const QListWidget& list) {
  // Example: entries "" and "txt" are both passed, while two empty entries pass nothing, so the
  // child's default applies.
  QStringList entries;
  bool any_filled = false;
  for (int i = 0; i < list.count(); ++i) {
    entries << list.item(i)->text();
    any_filled = any_filled || !entries.back().isEmpty();
  }
  return any_filled ? entries : QStringList();
}

QListWidgetItem* add_entry(QListWidget* list, const QString& text) {
  auto* item = new QListWidgetItem(text, list);
  item->setFlags(item->flags() | Qt::ItemIsEditable);
  return item;
}

// Maps a fraction to the bar: at or below 0 gives 0, 1 or more gives the full kProgressSteps, and
// anything between gives the nearest step.
int bar_value(float fraction) {
  if (!(fraction > 0)) return 0;  // NaN included
  if (fraction >= 1) return FormWindow::kProgressSteps;
  return static_cast<int>(std::lround(fraction * FormWindow::kProgressSteps));
}

}  // namespace

// One row per user option, kept in rows_ in definition order. The widgets belong to the window
// through Qt parenting, and the row only points at them.
struct FormWindow::Row {
  const CLI::Option* option = nullptr;
  std::string word;
  // Set for a secret option, naming the environment variable that carries its value.
  std::optional<std::string> secret_variable;
  // Exactly one of these is set.
  QLineEdit* field = nullptr;
  QListWidget* list = nullptr;
  QCheckBox* flag = nullptr;
};

FormWindow::FormWindow(CLI::App& definition, QString program, QWidget* parent)
    : QWidget(parent), definition_(definition), program_(std::move(program)) {
  setWindowTitle(qt_text(definition_.get_name()));

  auto* layout = new QVBoxLayout(this);
  auto* about = new QLabel(qt_text(definition_.get_description()), this);
  about->setObjectName("about");
  about->setTextFormat(Qt::PlainText);
  about->setWordWrap(true);
  layout->addWidget(about);

  rows_layout_ = new QFormLayout();
  rows_layout_->setObjectName("rows");
  layout->addLayout(rows_layout_);
  for (const CLI::Option* option : user_options(definition_)) add_row(*option);

  auto* run_line = new QHBoxLayout();
  run_button_ = new QPushButton(tr("Run"), this);
  run_button_->setObjectName("run");
  run_button_->setDefault(true);
  connect(run_button_, &QPushButton::clicked, this, [this] { run(); });
  run_line->addWidget(run_button_);
  status_ = new QLabel(this);
  status_->setObjectName("status");
  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(true);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  run_line->addWidget(status_, 1);
  layout->addLayout(run_line);

  bars_layout_ = new QFormLayout();
  bars_layout_->setObjectName("bars");
  layout->addLayout(bars_layout_);

  output_ = new QPlainTextEdit(this);
  output_->setObjectName("output");
  output_->setReadOnly(true);
  output_->setMaximumBlockCount(kMaxOutputLines);
  output_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  output_->setMinimumHeight(fontMetrics().height() * 8);
  layout->addWidget(output_, 1);
}

// A child still running when the window is destroyed is killed and waited for.
FormWindow::~FormWindow() { stop_child(); }

void FormWindow::add_row(const CLI::Option& option) {
  const std::string id = option_id(option);
  const QString name = qt_text(id);
  const QString help = qt_text(option.get_description());

  Row row;
  row.option = &option;
  row.word = word_of(option);
  row.secret_variable = environment_variable_of(option);

  auto* label = new QLabel(label_of(id), this);
  label->setObjectName("label:" + name);
  label->setTextFormat(Qt::PlainText);
  label->setToolTip(help);

  QWidget* cell = nullptr;
  if (option.get_expected_max() == 0) {
    row.flag = new QCheckBox(this);
    row.flag->setObjectName("flag:" + name);
    row.flag->setToolTip(help);
    cell = row.flag;
  } else if (is_repeatable(option) && !row.secret_variable) {
    cell = make_list_cell(option, name, help, row);
  } else {
    cell = make_field_cell(option, name, help, row);
  }
  rows_layout_->addRow(label, cell);
  // The row is stored only after make_list_cell or make_field_cell has set its widget pointer
  // through the reference.
  rows_.push_back(std::move(row));
}

QWidget* FormWindow::make_list_cell(const CLI::Option& option, const QString& name,
                                    const QString& help, Row& row) {
  const std::optional<std::vector<std::string>> defaults = defaults_of(option);
  auto* cell = new QWidget(this);
  auto* line = new QHBoxLayout(cell);
  line->setContentsMargins(0, 0, 0, 0);
  // A list starts empty whatever its defaults are; when nothing is passed, the child's parser
  // applies them.
  QListWidget* list = row.list = new QListWidget(cell);
  list->setObjectName("list:" + name);
  list->setToolTip(help);
  list->setMaximumHeight(fontMetrics().height() * kListRows + 2 * list->frameWidth() + 4);
  line->addWidget(list, 1);

  auto* add = new QPushButton(tr("New value"), cell);
  add->setObjectName("new-value:" + name);
  auto* reset = new QPushButton(defaults ? tr("Reset to default") : tr("Reset"), cell);
  reset->setObjectName("reset:" + name);
  // Every list's buttons share one width, so the lists line up.
  const int width = QPushButton(tr("Reset to default")).sizeHint().width();
  add->setMinimumWidth(width);
  reset->setMinimumWidth(width);
  auto* buttons = new QVBoxLayout();
  buttons->addWidget(add);
  buttons->addWidget(reset);
  buttons->addStretch(1);
  line->addLayout(buttons);

  connect(add, &QPushButton::clicked, list, [list] {
    QListWidgetItem* item = add_entry(list, QString());
    list->setCurrentItem(item);
    list->editItem(item);
  });
  // The defaults are copied into the handler when the row is built; with none declared, Reset just
  // empties the list.
  connect(reset, &QPushButton::clicked, list,
          [list, values = defaults.value_or(std::vector<std::string>{})] {
            list->clear();
            for (const std::string& value : values) add_entry(list, qt_text(value));
          });
  return cell;
}

QWidget* FormWindow::make_field_cell(const CLI::Option& option, const QString& name,
                                     const QString& help, Row& row) {
  const std::optional<std::vector<std::string>> defaults = defaults_of(option);
  auto* cell = new QWidget(this);
  auto* line = new QHBoxLayout(cell);
  line->setContentsMargins(0, 0, 0, 0);
  QLineEdit* field = row.field = new QLineEdit(cell);
  field->setObjectName("field:" + name);
  field->setToolTip(help);
  // An empty field is left off the command line, so the placeholder shows the default the child
  // will use.
  field->setPlaceholderText(defaults && !defaults->empty() ? qt_text(defaults->front())
                                                           : tr("(Optional)"));
  if (row.secret_variable) field->setEchoMode(QLineEdit::Password);
  line->addWidget(field, 1);
  if (!has_any_path_hint(option)) return cell;

  auto* file = new QPushButton(tr("Select file..."), cell);
  file->setObjectName("select-file:" + name);
  connect(file, &QPushButton::clicked, this, [this, field] {
    // The dialog starts from the field's current text; a cancelled dialog returns an empty path
    // and changes nothing.
    const QString path = QFileDialog::getOpenFileName(this, tr("Select file"), field->text());
    if (!path.isEmpty()) field->setText(path);
  });
  auto* directory = new QPushButton(tr("Select directory..."), cell);
  directory->setObjectName("select-directory:" + name);
  connect(directory, &QPushButton::clicked, this, [this, field] {
    const QString path = QFileDialog::getExistingDirectory(this, tr("Select directory"), field->text());
    if (!path.isEmpty()) field->setText(path);
  });
  line->addWidget(file);
  line->addWidget(directory);
  return cell;
}

FormWindow::Command FormWindow::build_command() const {
  Command command;
  std::vector<std::string> positional;
  // Named values become words at once. Positional ones are gathered and appended after "--", so a
  // value beginning with '-' is never read as an option.
  const auto pass = [&](const Row& row, const QString& value) {
    if (row.word.empty()) {
      positional.push_back(value.toStdString());
    } else {
      const std::vector<std::string> words = value_words(*row.option, value.toStdString());
      command.arguments.insert(command.arguments.end(), words.begin(), words.end());
    }
  };
  for (const Row& row : rows_) {
    if (row.field != nullptr) {
      const QString value = row.field->text();
      if (value.isEmpty()) continue;  // the child's parser applies the default
      // A secret value never appears in the arguments, only in the child's environment.
      if (row.secret_variable) {
        command.environment.emplace_back(qt_text(*row.secret_variable), value);
      } else {
        pass(row, value);
      }
    } else if (row.list != nullptr) {
      for (const QString& value : passed_entries(*row.list)) pass(row, value);
    } else if (row.flag != nullptr && row.flag->isChecked()) {
      command.arguments.push_back(row.word);
    }
  }
  // Example: a field --name holding "x", a checked --verbose flag and a positional value "in" give
  // "--name=x", "--verbose", "--", "in".
  if (!positional.empty()) {
    command.arguments.emplace_back("--");
    command.arguments.insert(command.arguments.end(), positional.begin(), positional.end());
  }
  return command;
}

bool FormWindow::run() {
  // Only one child runs at a time: Run does nothing while a child is live.
  if (process_ != nullptr) return false;
  // An entry still being edited in a list is committed when it loses focus.
  run_button_->setFocus();

  const Command command = build_command();
  // This is the same parse the child runs, so values the child would refuse are reported here
  // instead of starting it. It also resets definition_'s earlier results.
  const ParseOutcome outcome = parse_command_line(definition_, command.arguments);
  if (outcome.kind != ParseOutcome::Kind::kParsed) {
    const QString reason = outcome.kind == ParseOutcome::Kind::kRefused
                               ? qt_text(outcome.text)
                               : tr("the values ask for help or the version");
    status_->setText(tr("Not run: %1").arg(reason));
    return false;
  }

  QStringList arguments;
  for (const std::string& argument : command.arguments) arguments << qt_text(argument);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // The child inherits this process's environment plus the marker, which sends the same program
  // down the child path, and then the secret values.
  environment.insert(QString::fromLatin1(kChildRunVariable), QStringLiteral("1"));
  for (const auto& [variable, value] : command.environment) environment.insert(variable, value);

  // The output, bars and partial lines of the previous run are cleared before the new child can
  // write.
  output_->clear();
  while (bars_layout_->rowCount() > 0) bars_layout_->removeRow(0);
  bars_.clear();
  pending_stdout_ = {};
  pending_stderr_ = {};

  process_ = new QProcess(this);
  process_->setProgram(program_);
  process_->setArguments(arguments);
  process_->setProcessEnvironment(environment);
  // The child reads end of file on standard input instead of waiting for input.
  process_->setStandardInputFile(QProcess::nullDevice());
  connect(process_, &QProcess::readyReadStandardOutput, this,
          [this] { take_output(QProcess::StandardOutput); });
  connect(process_, &QProcess::readyReadStandardError, this,
          [this] { take_output(QProcess::StandardError); });
  connect(process_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus how) {
    // Everything left in the pipes is read before end_run, because end_run drops process_ and
    // take_chunk then reads nothing. flush_output then shows a last line that lacked a final
    // newline.
    take_all_output(QProcess::StandardOutput);
    take_all_output(QProcess::StandardError);
    flush_output(QProcess::StandardOutput);
    flush_output(QProcess::StandardError);
    end_run(how == QProcess::NormalExit ? tr("Exit status %1").arg(code)
                                        : tr("Ended by a signal, no exit status"));
  });
  connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    // A failed start is the one error after which no finished() follows.
    if (error != QProcess::FailedToStart) return;
    end_run(tr("Not run: %1: %2").arg(program_, process_->errorString()));
  });

  run_button_->setEnabled(false);
  run_button_->setText(tr("Running..."));
  status_->setText(tr("Running"));
  process_->start();
  return true;
}

FormWindow::PendingLine& FormWindow::pending_line(QProcess::ProcessChannel channel) {
  return channel == QProcess::StandardOutput ? pending_stdout_ : pending_stderr_;
}

void FormWindow::take_output(QProcess::ProcessChannel channel) {
  if (!take_chunk(channel)) return;
  // More is waiting: the next chunk after the events that queued meanwhile.
  QTimer::singleShot(0, this, [this, channel] { take_output(channel); });
}

void FormWindow::take_all_output(QProcess::ProcessChannel channel) {
  while (take_chunk(channel)) {
  }
}

// Shows one chunk of the channel's output; true when more is waiting.
bool FormWindow::take_chunk(QProcess::ProcessChannel channel) {
  // A timer set by take_output may fire after end_run has dropped the process; in that case it
  // reads nothing.
  if (process_ == nullptr) return false;
  // read() takes from the current read channel, so the channel is switched to the one asked for.
  process_->setReadChannel(channel);
  add_output(process_->read(kReadChunkBytes), channel);
  return process_->bytesAvailable() > 0;
}

void FormWindow::add_output(const QByteArray& chunk, QProcess::ProcessChannel channel) {
  PendingLine& pending = pending_line(channel);
  QStringList lines;
  qsizetype start = 0;
  // Splits the chunk at each newline. Each finished line is shown, and the tail without a newline
  // stays in pending for the next chunk.
  while (start < chunk.size()) {
    const qsizetype end = chunk.indexOf('\n', start);
    const qsizetype stop = end < 0 ? chunk.size() : end;
    if (!pending.shown) {
      // pending.text grows to at most kMaxLineBytes + 1 bytes, one past the limit, which is enough
      // for show_line to see that the line is too long and cut it.
      const qsizetype room = kMaxLineBytes + 1 - pending.text.size();
      pending.text += chunk.sliced(start, std::min(room, stop - start));
    }
    if (end >= 0) {
      // A line that was already shown cut is not shown again when its newline arrives; pending
      // then resets for the next line.
      if (!pending.shown) show_line(pending.text, channel, lines);
      pending = {};
      start = end + 1;
      continue;
    }
    // An overlong line is shown cut as soon as it passes the limit, without waiting for its
    // newline. Setting shown then skips the rest of its bytes until the newline.
    if (!pending.shown && pending.text.size() > kMaxLineBytes) {
      show_line(pending.text, channel, lines);
      pending = {.text = {}, .shown = true};
    }
    break;
  }
  if (!lines.isEmpty()) output_->appendPlainText(lines.join('\n'));
}

void FormWindow::flush_output(QProcess::ProcessChannel channel) {
  PendingLine& pending = pending_line(channel);
  QStringList lines;
  // Runs once the child has finished, so a last unfinished line is shown because nothing more can
  // complete it.
  if (!pending.shown && !pending.text.isEmpty()) show_line(pending.text, channel, lines);
  pending = {};
  if (!lines.isEmpty()) output_->appendPlainText(lines.join('\n'));
}

// A progress line becomes a bar; any other line joins `lines`, cut when it
// is longer than kMaxLineBytes.
void FormWindow::show_line(const QByteArray& line, QProcess::ProcessChannel channel,
                           QStringList& lines) {
  QByteArray text = line;
  if (text.size() > kMaxLineBytes) {
    qsizetype cut = kMaxLineBytes;  // never inside a UTF-8 sequence
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.truncate(cut);
    lines << QString::fromUtf8(text) + QString::fromUtf8(kOneLineCutMarker);
    return;
  }
  // Drops the carriage return of a CRLF line ending.
  if (text.endsWith('\r')) text.chop(1);
  // Only standard output carries progress lines; standard error is always shown as text.
  if (channel == QProcess::StandardOutput) {
    if (auto progress = read_progress_line(std::string_view(text.constData(), text.size()))) {
      show_progress(qt_text(progress->description), progress->fraction);
      return;
    }
  }
  lines << QString::fromUtf8(text);
}

void FormWindow::show_progress(const QString& description, float fraction) {
  // One bar per description, created the first time it appears and updated by later lines until
  // the next run clears the bars.
  QProgressBar*& bar = bars_[description];
  if (bar == nullptr) {
    bar = new QProgressBar(this);
    bar->setObjectName("progress:" + description);
    bar->setRange(0, kProgressSteps);
    auto* label = new QLabel(description, this);
    label->setTextFormat(Qt::PlainText);
    bars_layout_->addRow(label, bar);
  }
  bar->setValue(bar_value(fraction));
}

void FormWindow::end_run(const QString& status) {
  status_->setText(status);
  run_button_->setText(tr("Run"));
  run_button_->setEnabled(true);
  if (process_ != nullptr) {
    // Runs from the process's own signal handlers, so the QProcess is disconnected and deleted
    // later rather than at once.
    process_->disconnect(this);
    process_->deleteLater();
    process_ = nullptr;
  }
  emit run_finished();
}

void FormWindow::stop_child() {
  if (process_ == nullptr) return;
  // Disconnecting first keeps the finished() caused by the kill away from end_run, so no status is
  // set and run_finished is not emitted.
  process_->disconnect(this);
  if (process_->state() != QProcess::NotRunning) {
    process_->kill();
    process_->waitForFinished(kKillWaitMs);
  }
  // Deleted at once, unlike in end_run, because the callers here are the destructor and
  // closeEvent, not a signal of the process.
  delete process_;
  process_ = nullptr;
}

void FormWindow::closeEvent(QCloseEvent* event) {
  stop_child();
  run_button_->setText(tr("Run"));
  run_button_->setEnabled(true);
  event->accept();
}

}  // namespace sheafline::form
