// Reads a Value tree from a JSON file, telling file errors apart from syntax
// errors.
#ifndef BASE_JSON_JSON_FILE_VALUE_SERIALIZER_H_
#define BASE_JSON_JSON_FILE_VALUE_SERIALIZER_H_

#include <stddef.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/files/file_path.h"
#include "base/values.h"

namespace base {

class JsonFileDeserializer {
 public:
  // Error codes of a failed read; a syntax error is 1, as for the string
  // deserializer.
  enum JsonFileError {
    kJsonNoError = 0,
    kJsonAccessDenied = 1000,
    kJsonCannotReadFile = 1001,
    kJsonFileLocked = 1002,
    kJsonNoSuchFile = 1003,
  };

  explicit JsonFileDeserializer(const FilePath& json_file_path,
                                int options = 0);
  JsonFileDeserializer(const JsonFileDeserializer&) = delete;
  JsonFileDeserializer& operator=(const JsonFileDeserializer&) = delete;
  virtual ~JsonFileDeserializer();

  // Reads the whole file and parses it. Null on failure, with the code and
  // message stored into the outputs that are not null. Blocks.
  virtual std::unique_ptr<Value> Deserialize(int* error_code,
                                             std::string* error_message);

  // Size of the text read by the last call; 0 when that read failed.
  size_t get_last_read_size() const { return last_read_size_; }

 protected:
  // Parses the bytes read; a reader of another content (a sealed file, say)
  // overrides it. Stores the code and message like Deserialize.
  virtual std::unique_ptr<Value> DeserializeContent(std::string_view content,
                                                    int options,
                                                    int* error_code,
                                                    std::string* error_message);

 private:
  // Reads the file into `json`; a file error code, or kJsonNoError.
  int ReadFileToString(std::string* json);
  static const char* GetErrorMessageForCode(int error_code);

  const FilePath json_file_path_;
  const int options_;
  size_t last_read_size_ = 0;
};

}  // namespace base

#endif  // BASE_JSON_JSON_FILE_VALUE_SERIALIZER_H_
