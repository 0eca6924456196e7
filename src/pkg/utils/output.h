// Where the system writes a project's files: the base directory (".vellumark"
// in the current directory, or --output-dir), the history, debug and log
// locations, the statistics file and the cloud credentials.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace vellumark::utils {

// The interface through which writers ask for locations.
class OutputConfig {
 public:
  virtual ~OutputConfig() = default;
  virtual std::string GetDebugDir() const = 0;
  virtual std::string GetHistoryDir() const = 0;
  virtual std::string GetVellumarkDir() const = 0;
};

// The output configuration of a command: the validated absolute
// --output-dir (BaseDir) and --debug-dir (DebugBaseDir), each possibly empty.
class OutputPathConfig : public OutputConfig {
 public:
  std::string BaseDir;
  std::string DebugBaseDir;

  // DebugBaseDir when set, else <base>/debug.
  std::string GetDebugDir() const override;
  // BaseDir itself when set, else <base>/history.
  std::string GetHistoryDir() const override;
  // BaseDir when set, else <cwd>/.vellumark (".vellumark" when the current
  // directory is unknown).
  std::string GetVellumarkDir() const override;
  // <debug dir>/debug.log
  std::string GetLogPath() const;
  // GetLogPath for a logger about to open the file. The default debug
  // directory (<base>/debug) is created first, and when this creates it, it
  // gets a .gitignore holding "*": the log holds unredacted prompts, and the
  // directory lies inside the project.
  std::string PrepareLogPath() const;
  // <base>/statistics.json
  std::string GetStatisticsPath() const;
};

// "~" and "~/..." (and "~name", joined as a path) below the home directory;
// anything else, or an unknown home, unchanged.
std::string ExpandTilde(std::string_view path);

// Validates (and creates when missing) the two user-given directories; the
// first failure is a ValidationError and no configuration is made.
core::Result<std::shared_ptr<OutputPathConfig>> NewOutputPathConfig(std::string_view output_dir,
                                                                    std::string_view debug_dir);
core::Result<std::shared_ptr<OutputPathConfig>> SetupOutputConfig(std::string_view output_dir,
                                                                  std::string_view debug_dir);

// Checks one user-given directory; label is "output directory" or
// "debug directory". Returns its absolute path.
core::Result<std::string> ValidateDirectory(std::string_view path, std::string_view label);

// Creates the history directory and removes a leftover ".history.json".
core::Error EnsureHistoryDirectoryExists(const OutputConfig& config);

// The canonical absolute form of a non-empty override, else of the fallback.
std::string ResolveProjectPath(std::string_view override_path, std::string_view fallback);

// <home>/.vellumark/cli/auth.json
core::Result<std::string> GetAuthPath();

}  // namespace vellumark::utils
