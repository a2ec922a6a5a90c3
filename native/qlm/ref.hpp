// Owning references to Python objects.
//
// Every new reference the modules hold lives in a Ref, so that early returns
// on error release what was acquired so far.
#pragma once

#include <Python.h>

#include <utility>

namespace qlm {

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference (as returned by most C API calls); null stays
  // null, with the Python error left set by the call.
  static Ref steal(PyObject* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return steal(p);
  }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// The answer to a question that can also fail: `yes`, `no`, or `error` with
// the Python error set.
enum class Tri : int { error = -1, no = 0, yes = 1 };

// A Python truth value or an interpreter result code (1, 0, -1) as a Tri.
inline Tri tri(int result) noexcept {
  return result < 0 ? Tri::error : (result ? Tri::yes : Tri::no);
}

inline PyObject* ptr(PyObject* p) noexcept { return p; }
inline PyObject* ptr(const Ref& r) noexcept { return r.get(); }

}  // namespace qlm

namespace qlm::detail {

// What QLM_LET returns on failure: converts to a null PyObject*, an empty
// Ref or Tri::error and to nothing else, so a function whose empty value
// could read as an answer (false, 0, Tri::no) does not compile with QLM_LET
// in it.
struct Failed {
  operator PyObject*() const noexcept { return nullptr; }
  operator Ref() const noexcept { return Ref(); }
  operator Tri() const noexcept { return Tri::error; }
  template <class T>
  operator T() const = delete;
};

// What QLM_TRY returns on failure: the failure value of a function returning
// bool (false), Tri (error), PyObject* (null) or Ref (empty), and nothing
// else, so a function returning a count does not compile with QLM_TRY in it.
struct Error {
  operator bool() const noexcept { return false; }
  operator Tri() const noexcept { return Tri::error; }
  operator PyObject*() const noexcept { return nullptr; }
  operator Ref() const noexcept { return Ref(); }
  template <class T>
  operator T() const = delete;
};

}  // namespace qlm::detail

// Binds the result of an expression yielding a Ref to a new name; when it
// failed (the Python error is set) the enclosing function returns its empty
// value, which must be a null PyObject*, an empty Ref or Tri::error.
#define QLM_LET(name, expr)                 \
  ::qlm::Ref name = (expr);                 \
  if (!name) return ::qlm::detail::Failed { \
    }

// Evaluates `ok`, a step that yields false (or a null pointer, or an empty
// Ref) when it failed with the Python error set; then the enclosing function
// returns its failure value: false, Tri::error, a null PyObject* or an empty
// Ref.
#define QLM_TRY(ok)                           \
  do {                                        \
    if (!(ok)) return ::qlm::detail::Error{}; \
  } while (false)

// Evaluates `answer`, a Tri; unless it is `yes`, the enclosing function
// (which returns Tri) returns it: `no` or `error` ends the question there.
#define QLM_UNLESS_YES(answer)                              \
  do {                                                      \
    const ::qlm::Tri qlm_answer_ = (answer);                \
    if (qlm_answer_ != ::qlm::Tri::yes) return qlm_answer_; \
  } while (false)
