/*
 * Loads a JSON file into a Value tree in two stages: the file is read whole into memory, then its
 * text goes to a virtual parsing step that a subclass can replace. A failed read ends the call
 * before parsing and yields a file code with a fixed message, while a parse failure is reported by
 * the parsing step itself. The size of the last read stays in the object between calls.
 */
#include "base/json/json_file_value_serializer.h"

#include <windows.h>

#include "base/files/file_util.h"
#include "base/json/json_string_value_serializer.h"
#include "base/notreached.h"

namespace base {

JsonFileDeserializer::JsonFileDeserializer(const FilePath& json_file_path,
                                           int options)
    : json_file_path_(json_file_path), options_(options) {}

JsonFileDeserializer::~JsonFileDeserializer() = default;

int JsonFileDeserializer::ReadFileToString(std::string* json) {
  // Cleared first so that each failing return below leaves 0, even after an earlier success.
  last_read_size_ = 0;
  // A read refused without a system call must not be classified by an
  // error left over from earlier work.
  SetLastError(ERROR_SUCCESS);
  if (ReadFileContents(json_file_path_, json)) {
    last_read_size_ = json->size();
    return kJsonNoError;
  }
  // Fetched before PathExists runs, since its own system calls could overwrite the thread's last
  // error.
  DWORD error = GetLastError();
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
    return kJsonFileLocked;
  }
  if (error == ERROR_ACCESS_DENIED) {
    return kJsonAccessDenied;
  }
  return PathExists(json_file_path_) ? kJsonCannotReadFile : kJsonNoSuchFile;
}

// static
const char* JsonFileDeserializer::GetErrorMessageForCode(int error_code) {
  switch (error_code) {
    case kJsonNoError:
      return "";
    case kJsonAccessDenied:
      return "Access denied.";
    case kJsonCannotReadFile:
      return "Can't read file.";
    case kJsonFileLocked:
      return "File locked.";
    case kJsonNoSuchFile:
      return "File doesn't exist.";
  }
  // Parse errors don't come here; the parsing step writes their message.
  NOTREACHED();
}

std::unique_ptr<Value> JsonFileDeserializer::Deserialize(
    int* error_code,
    std::string* error_message) {
  std::string json;
  int read_error = ReadFileToString(&json);
  if (read_error != kJsonNoError) {
    if (error_code) {
      *error_code = read_error;
    }
    if (error_message) {
      *error_message = GetErrorMessageForCode(read_error);
    }
    return nullptr;
  }
  return DeserializeContent(json, options_, error_code, error_message);
}

std::unique_ptr<Value> JsonFileDeserializer::DeserializeContent(
    std::string_view content,
    int options,
    int* error_code,
    std::string* error_message) {
  JsonStringDeserializer deserializer(content, options);
  return deserializer.Deserialize(error_code, error_message);
}

}  // namespace base
