// The application id of this system's own sample application, shared by the
// tests and benchmarks. Literals, so that tags, paths and wide strings can be
// put together from them at compile time.
#ifndef BASE_TEST_SAMPLE_APP_ID_H_
#define BASE_TEST_SAMPLE_APP_ID_H_

#define ZEMBLA_SAMPLE_APP_GUID "B0E34494-2729-445D-A58F-AD4ABF98DFBC"
#define ZEMBLA_SAMPLE_APP_ID "{" ZEMBLA_SAMPLE_APP_GUID "}"
#define ZEMBLA_SAMPLE_APP_ID_LOWER "{b0e34494-2729-445d-a58f-ad4abf98dfbc}"

#endif  // BASE_TEST_SAMPLE_APP_ID_H_
