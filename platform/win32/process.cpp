#include "platform/process.hpp"

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <openssl/crypto.h>

#include <array>
#include <memory>

#include "platform/win32/win32_support.hpp"

namespace platform {
namespace {

// One argument as the C runtime's command-line parser reads it back: quoted when it is empty
// or holds white space or quotes, backslashes doubled only where a quote follows them.
void append_argument(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// "NAME=value\0...\0\0"; an empty environment is the two NULs alone.
std::wstring environment_block(const EnvironmentBlock& environment) {
  std::wstring block;
  for (const auto& [name, value] : environment) {
    block += win32::wide(name);
    block += L'=';
    block += win32::wide(value);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.bInheritHandle = TRUE;
  return attributes;
}

// One standard slot of the child: the inheritable end it gets (closed here once it started)
// and the end the caller keeps.
struct Slot {
  Handle child_end;
  Handle caller_end;
};

Result<Slot> prepare_slot(Stdio kind, DWORD standard, bool child_reads) {
  switch (kind) {
    case Stdio::inherit: {
      HANDLE own = ::GetStdHandle(standard);
      if (own == nullptr || own == INVALID_HANDLE_VALUE) return Slot{};
      HANDLE copy = nullptr;
      if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
        return win32::fail_last();
      }
      return Slot{Handle(win32::to_native(copy)), Handle{}};
    }
    case Stdio::null: {
      SECURITY_ATTRIBUTES attributes = inheritable();
      HANDLE null =
          ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &attributes, OPEN_EXISTING, 0, nullptr);
      if (null == INVALID_HANDLE_VALUE) return win32::fail_last();
      return Slot{Handle(win32::to_native(null)), Handle{}};
    }
    case Stdio::pipe: {
      HANDLE read_end = nullptr;
      HANDLE write_end = nullptr;
      if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return win32::fail_last();
      Handle reader(win32::to_native(read_end));
      Handle writer(win32::to_native(write_end));
      Handle& child = child_reads ? reader : writer;
      if (!::SetHandleInformation(win32::to_handle(child.native()), HANDLE_FLAG_INHERIT,
                                  HANDLE_FLAG_INHERIT)) {
        return win32::fail_last();
      }
      if (child_reads) return Slot{std::move(reader), std::move(writer)};
      return Slot{std::move(writer), std::move(reader)};
    }
  }
  return fail(win32_error::invalid_parameter);
}

struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    ::DeleteProcThreadAttributeList(list);
    ::HeapFree(::GetProcessHeap(), 0, list);
  }
};
using AttributeList = std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter>;

// The attribute list that lets the child inherit exactly `handles` and nothing else.
Result<AttributeList> handle_list(std::array<HANDLE, 3>& handles, std::size_t count) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto* memory =
      static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, size));
  if (memory == nullptr) return fail(win32_error::not_enough_memory);
  if (!::InitializeProcThreadAttributeList(memory, 1, 0, &size)) {
    const Error error = win32::last_error();
    ::HeapFree(::GetProcessHeap(), 0, memory);
    return std::unexpected(error);
  }
  AttributeList list(memory);
  if (!::UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
    return win32::fail_last();
  }
  return list;
}

}  // namespace

// DLLs are looked for in the system directory only: the program is started from a download
// folder, where anybody may have left a DLL of a system name. What it imports before this
// runs is a KnownDLL, which Windows never looks for beside the program; its other system DLLs
// are delay-loaded (the build's delay-import libraries), so they come through this search.
//
// Nor does the TLS library read a configuration file, which could name an engine DLL for it to
// load: its default location lies under the build machine's prefix, which here names a folder
// of the current drive that any user may create. The program configures the library itself.
void initialize_process() {
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

std::vector<std::string> command_line_arguments() {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (list == nullptr) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(win32::narrow(list[i]));
  ::LocalFree(list);
  return arguments;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (valid()) ::CloseHandle(win32::to_handle(native_));
    native_ = other.native_;
    exit_code_ = other.exit_code_;
    exited_ = other.exited_;
    other.native_ = invalid_native_handle;
  }
  return *this;
}

// Closing the process handle leaves the child running.
Process::~Process() {
  if (valid()) ::CloseHandle(win32::to_handle(native_));
}

std::uint32_t Process::id() const {
  return valid() ? ::GetProcessId(win32::to_handle(native_)) : 0;
}

Result<StartedProcess> start_process(const ProcessStart& start) {
  const std::wstring program = start.program.native();
  std::wstring command_line;
  append_argument(command_line, program);
  for (const std::string& argument : start.arguments) {
    append_argument(command_line, win32::wide(argument));
  }
  std::wstring environment = environment_block(start.environment);

  const std::array<std::pair<Stdio, DWORD>, 3> kinds = {{{start.input, STD_INPUT_HANDLE},
                                                         {start.output, STD_OUTPUT_HANDLE},
                                                         {start.error, STD_ERROR_HANDLE}}};
  std::array<Slot, 3> slots;
  std::array<HANDLE, 3> inherited{};
  std::size_t inherited_count = 0;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    auto slot = prepare_slot(kinds[i].first, kinds[i].second, i == 0);
    if (!slot) return std::unexpected(slot.error());
    slots[i] = std::move(*slot);
    if (slots[i].child_end)
      inherited[inherited_count++] = win32::to_handle(slots[i].child_end.native());
  }

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  auto slot_handle = [&](std::size_t i) {
    return slots[i].child_end ? win32::to_handle(slots[i].child_end.native()) : nullptr;
  };
  info.StartupInfo.hStdInput = slot_handle(0);
  info.StartupInfo.hStdOutput = slot_handle(1);
  info.StartupInfo.hStdError = slot_handle(2);
  AttributeList attributes;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | start.creation_flags;
  if (inherited_count != 0) {
    auto list = handle_list(inherited, inherited_count);
    if (!list) return std::unexpected(list.error());
    attributes = std::move(*list);
    info.lpAttributeList = attributes.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                        inherited_count != 0 ? TRUE : FALSE, flags, environment.data(), nullptr,
                        &info.StartupInfo, &process)) {
    return win32::fail_last();
  }
  ::CloseHandle(process.hThread);

  StartedProcess started;
  started.process = Process(win32::to_native(process.hProcess));
  started.input = std::move(slots[0].caller_end);
  started.output = std::move(slots[1].caller_end);
  started.error = std::move(slots[2].caller_end);
  return started;
}

Result<std::uint32_t> wait_for_exit(Process& process) {
  if (process.exited_) return process.exit_code_;
  if (!process.valid()) return fail(win32_error::invalid_handle);
  HANDLE handle = win32::to_handle(process.native_);
  if (::WaitForSingleObject(handle, INFINITE) == WAIT_FAILED) return win32::fail_last();
  DWORD code = 0;
  if (!::GetExitCodeProcess(handle, &code)) return win32::fail_last();
  process.exit_code_ = code;
  process.exited_ = true;
  return code;
}

}  // namespace platform
