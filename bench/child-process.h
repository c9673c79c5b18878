// Copies of the bench started in child mode (tesknet_bench --child ...), so
// that a measurement of memory or of a whole process's threads and cores
// sees one contender alone. The parent talks to a child in lines over its
// standard input and output; the child's standard error is the bench's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace BENCH {

// Whether this build starts children at all.
#ifdef _WIN32
constexpr bool CHILDREN_START = false;
#else
constexpr bool CHILDREN_START = true;
#endif

class CHILD {
  public:
    // Starts this program with `--child` and `arguments`. Not RUNNING() when
    // it could not be started, and never on Windows, where the bench does
    // not start children.
    explicit CHILD(const std::vector<std::string>& arguments);
    // Ends its input and waits for it to exit.
    ~CHILD();
    CHILD(const CHILD&) = delete;
    CHILD& operator=(const CHILD&) = delete;

    bool RUNNING() const { return pid_ > 0; }
    // The next line the child writes, without its end; empty once it has
    // ended its output.
    std::string READ_LINE();
    // Writes `line` and a line end to the child's input.
    void WRITE_LINE(const std::string& line);
    // Ends its input (the child reads the end) and waits for it; its exit
    // status, or -1.
    int WAIT();

  private:
    int pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string pending_;
};

// In a child: the next line of standard input, empty at its end.
std::string PARENT_LINE();
// In a child: raises the soft limit on open descriptors to the hard limit;
// returns the limit now in force (INT64_MAX: none; -1: unknown).
std::int64_t RAISE_OPEN_FILE_LIMIT();
// In a child: writes `line` to standard output at once.
void TELL_PARENT(const std::string& line);

}  // namespace BENCH
