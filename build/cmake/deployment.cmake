# Deployment settings: the servers a build talks to and the keys it trusts.
# Each is a cache setting with the production deployment's value, so a build
# for another deployment changes them with -D options and touches no source
# file. They become constants in one generated header,
# brisel/updater/deployment_settings.h of the build directory, which the code
# reads. docs/deployment-settings.md lists them.
#
# The test configuration (CMAKE_BUILD_TYPE Test) trusts keys of its own
# instead: tools/update_service/deployment_keys.py makes them once in
# <build>/test_deployment (private halves stay there, never in the tree), and
# the local update service signs with them.

# Hosts of the update server, the crash upload service and the installer
# content (application logos); a host may carry a port ("localhost:8443").
set(BRISEL_UPDATE_SERVER_HOST "update.brisel-updater.com" CACHE STRING
    "Host of the update server")
set(BRISEL_CRASH_SERVICE_HOST "crash.brisel-updater.com" CACHE STRING
    "Host of the crash upload service")
set(BRISEL_CRASH_SERVICE_PUBLIC_KEY "0123456789abcdef0123456789abcdef" CACHE
    STRING "Public key of this product at the crash upload service")
set(BRISEL_INSTALLER_CONTENT_HOST "content.brisel-updater.com" CACHE STRING
    "Host of the installer content (application logos)")
# The id of the maker's experience-helper application, which the updater
# counts among its own; empty: there is none.
set(BRISEL_EXPERIENCE_HELPER_APP_ID "" CACHE STRING
    "Application id of the experience helper, or empty")
# The feature-flag service and the mobile keys of its channels: one for
# "stable", one shared by "beta" and "nightly".
set(BRISEL_FEATURE_FLAG_SERVICE_HOST "clientsdk.launchdarkly.com" CACHE STRING
    "Host of the feature-flag service")
set(BRISEL_FEATURE_FLAG_STABLE_MOBILE_KEY
    "mob-7c21e0f4-38b9-4e5a-9d17-c0a4f62b913e" CACHE STRING
    "Mobile key of the feature-flag service for the stable channel")
set(BRISEL_FEATURE_FLAG_PRERELEASE_MOBILE_KEY
    "mob-e86c02da-91f7-4b3e-8c60-2f9e5d7a0c18" CACHE STRING
    "Mobile key of the feature-flag service for the beta and nightly channels")

# The telemetry gateway of the OTLP log export: its host and the Basic
# credential (the base64 form of "user:password", 36 characters). Credential:
# never logged.
set(BRISEL_TELEMETRY_GATEWAY_HOST "telemetry.brisel-updater.com" CACHE STRING
    "Host of the telemetry gateway")
set(BRISEL_TELEMETRY_GATEWAY_CREDENTIAL "kT4vWq8ZrN2pLx7HcY5mB0sJdF3gE6aUoV1i"
    CACHE STRING "Basic credential of the telemetry gateway (base64)")

# Request signing: the release hosts whose answers are checked with the
# release keys, and the verification keys (hexadecimal DER
# SubjectPublicKeyInfo: ECDSA P-256, 91 bytes; ML-DSA-44, 1334 bytes) with
# their key versions. Every other host is checked with the default key (or,
# with the PqcCupSigning feature, the post-quantum one).
set(BRISEL_CUP_PRODUCTION_HOST "update.quorvia.com" CACHE STRING
    "Host whose update answers are checked with the production release key")
set(BRISEL_CUP_STAGING_HOST "update-staging.quorvia.com" CACHE STRING
    "Host whose update answers are checked with the staging release key")
set(BRISEL_CUP_PRODUCTION_KEY "\
3059301306072a8648ce3d020106082a8648ce3d030107034200046f932469431ac6e99655b2\
d87045760a7d4f088e1aa655aa8a8ec843fdf035c1b703e70e0a56863db12ddf8a30e38cc5e4\
4e80b857d806c87e9def72f32f32ab" CACHE STRING
    "Production release key (hex DER SubjectPublicKeyInfo, ECDSA P-256)")
set(BRISEL_CUP_PRODUCTION_KEY_VERSION 2 CACHE STRING
    "Key version of the production release key")
set(BRISEL_CUP_STAGING_KEY "\
3059301306072a8648ce3d020106082a8648ce3d030107034200041a087a2d3a799a834eef06\
4bd174f578a00f70a4d58cba585853cd122a47b96e01dfd23a9b49f4c2b0ad08e6bd7e868d25\
4e4df224ca9b70856759bd87a8f2cf" CACHE STRING
    "Staging release key (hex DER SubjectPublicKeyInfo, ECDSA P-256)")
set(BRISEL_CUP_STAGING_KEY_VERSION 1 CACHE STRING
    "Key version of the staging release key")
set(BRISEL_CUP_DEFAULT_KEY "\
3059301306072a8648ce3d020106082a8648ce3d030107034200043532a6f24c171f880f9e76\
535ff4c509a0f725e9d0bdf61ad05a5c90386bd51d8957b7afce9da299537305851c70c501b6\
2f37c3dfe2c7896b532769dbc081f9" CACHE STRING
    "Default request-signing key (hex DER SubjectPublicKeyInfo, ECDSA P-256)")
set(BRISEL_CUP_DEFAULT_KEY_VERSION 16 CACHE STRING
    "Key version of the default key")
set(BRISEL_CUP_DEFAULT_PQ_KEY "\
30820532300b060960864801650304031103820521008a47dc9c56598b486bf966016d8132ad\
210b69dd3a6a3b1c3450ee4e4504d3e8c4659ab15f8e42a254de4b698877cc205e2b2b036a6d\
b397022398ab244d2f6ab121a86132e4b70d36fd8cc4d4cac6f45c4d7df27db177688148ee9a\
9f7647179d4ec9c41bb573ef052182fedde2c96e6bd3695ff3f8a4f84d8c9cc2073a837b6960\
0098c8e6d3bcaafa5d697dabf3e38483d1bd01278e767f63635e012634daeea7d00adc12a26f\
1b1f28dcacb1738389183c0997a8b3ca7d60d9ddb9f3fd1d4f81ecc1e41c8f982c2b33545bed\
86c108afd6586db9b2407c0555cd75825d8285cb3550526e82abbafc81482a9829208a1cad60\
5a2e3d4dfc82740f615dff2ee08a3320b342178357ac9cc1ba7727fc2a311d7725a9bcda4e53\
7c1d45df150e25f2b44980d35c5c9caed3a51dc6cf602c44a24eed4fa88098c2b28feba7f31b\
17c7f83bc578c5e861f18765f6be79f90b70bc0e5bbf5de66cdd1d27ecb80d1d01579bf0bf6b\
77cde52b18b19b850591c7d7ad19ed98c43a2f0ed9926972758c4c850b318f938705d1c77852\
2f6e56cd35e056a1ae358c33407f731b73dff9ab7ee42625e9ee24150a640c3887926562f2fd\
8c9824dadc03555587eec6acbc6fb20055deaeec2d0f75df166076a01bf62b3630b7bfa72721\
df819fa4b5663063ba892b9641f223855f991b6e8246e536776834ab4aafef910ce864700261\
91af4319e8b920bfe6333b8cf959670db541f33b415fffbf98208206f381ecd9466271963888\
25911089ff2fcd5b351232e5b10691e01c3dcc7077f976db7f2211f28ba85dd83770119a1134\
1f634009e693f3e471f1fcb8ff207b38e09310ba2709bfcc77c5ebd3e582ca2e65ac3beb6596\
b0549b66957fb37823ca5722e8cbe5799a218bcd9e647da333a16c1a0fe40fbdc76f677a1e77\
5a61e85844a4f17c7627da622b488dd50cdb36e915e26836828d2e836f835bb90fc8e1730065\
343b3ce5ef2d690aed9849f2cbabb91d9b5fa0a0b8f8c3aa5ef141db12bd7012dda41d1c6777\
f59ca5d0e03d1121731283e47d501729a1e6c088397419208fef5141b252291a895a0b2377c7\
1ed14e21d6f407c3858d99bdf7b0a497be9e1940ad061dcded7763468e6635870391e7f2832a\
947f12924152bc32a8d1855d59add3fd7c0cc63ccd4476760dde88e943207c9f54f6db794c6a\
c3af79d06877e62ea87523f0cccfa5e778c580eaea0b9d11724a25bb713ec080ed214b45214d\
b43fd852d539df56364634d1c13a739e51ee65671cc7d0bc676cf4f663f1d30ecab0bb1a21fd\
c12f07a802f2c614657a89593e9b6b8b575bb0346bc1620f7f34451962d4be12c3168c350690\
17c56852238ebcffcf71f4a578ff716a231aa16c54b41a2134ba00da1a4127d8170ad4727ebe\
a1f022363afc6a31c296b95fe32ae233bb0a05baa85b28cd729c9827a47f0183f8a72f375f40\
f61f1cd74f9e5c9c71ff8544fd441918902d0d86ed30ee62e6869f9ec864cb078a1fddac105d\
47e9961c4a9fe4e98cc8740b75a0fb4283e9faeec2c432a013c8bbc59f7fa490eae1c141326c\
5c1d7a2865e7c68705c82ce14b6518c2dfb0c9ee11f295977d5744bc411390d45232ccf0bf2f\
a98118906ee5aec9c42ec9a328dbd0087188c7a0d920c97b05ee0ae961fc0da1cc41d80086d9\
1d32b2740927b4313413ace9a3a78d79253e0f79e97db624ea93e9ce6ed07beaacf4a4258427\
76a7e9455c0ba39475050a3e2dff859429953ad441bce3d6b1fd3e3b1d9dd1f4508519c93035\
7864cb010bf9556d5665a64c8e403594dd40bea509bb26951ce835cdef293889a95d936d463e\
07d74fbd" CACHE STRING
    "Default post-quantum key (hex DER SubjectPublicKeyInfo, ML-DSA-44)")
set(BRISEL_CUP_DEFAULT_PQ_KEY_VERSION 16 CACHE STRING
    "Key version of the default post-quantum key")

# CRX3 verification: SHA-256 (hexadecimal) of the publisher keys whose proof
# a package must carry, by the format the caller demands.
set(BRISEL_CRX_PUBLISHER_KEY_HASH
    "3e1b7c905a2fd46108c39e47b2156af0832d59ce740ba61fe832954cd7602abd" CACHE
    STRING "SHA-256 of the primary CRX publisher key")
set(BRISEL_CRX_SECONDARY_PUBLISHER_KEY_HASH
    "914a06e35db827fc408e136bd179a235cf580e942b67f31c86da4970b50aee23" CACHE
    STRING "SHA-256 of the secondary CRX publisher key")
set(BRISEL_CRX_ALTERNATE_PUBLISHER_KEY_HASH
    "5fc728831e9a640db942f67530ac1d88e2570bc469369df14e03ba7f12d5608b" CACHE
    STRING "SHA-256 of the alternate CRX publisher key")

# The test configuration's own keys replace the values above.
if(CMAKE_BUILD_TYPE STREQUAL "Test")
  # Debian's python3 with Debian's python3-cryptography and python3-protobuf
  # (scripts/install_packages.sh), which the update service also runs on.
  find_program(ZEMBLA_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH
               NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(BRISEL_TEST_DEPLOYMENT_DIR ${CMAKE_BINARY_DIR}/test_deployment CACHE
      INTERNAL "Keys and settings of the test configuration's deployment")
  execute_process(
    COMMAND ${ZEMBLA_SYSTEM_PYTHON3}
            ${CMAKE_SOURCE_DIR}/tools/update_service/deployment_keys.py
            ${BRISEL_TEST_DEPLOYMENT_DIR}
    RESULT_VARIABLE _keys_result)
  if(NOT _keys_result EQUAL 0)
    message(FATAL_ERROR "Could not make the test deployment's keys")
  endif()
  include(${BRISEL_TEST_DEPLOYMENT_DIR}/deployment.cmake)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${BRISEL_TEST_DEPLOYMENT_DIR}/deployment.cmake)
  # Its update server is the local update service on 127.0.0.1, at a port of
  # this build directory's own (outside the system's range of ephemeral
  # ports), so the end-to-end run of one build directory does not meet
  # another's service.
  string(SHA256 _port_hash "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${_port_hash}" 0 4 _port_hash)
  math(EXPR _port "20000 + (0x${_port_hash} % 10000)")
  set(BRISEL_TEST_UPDATE_SERVICE_PORT ${_port} CACHE STRING
      "Port of the test configuration's local update service")
  set(BRISEL_UPDATE_SERVER_HOST "localhost:${BRISEL_TEST_UPDATE_SERVICE_PORT}"
      CACHE STRING "Host of the update server: the local update service" FORCE)
  # Its telemetry gateway is the network test server, which opens one more
  # listener for the programs on a port of this build directory's own: ten
  # thousand below the update service's, so that it meets no build's update
  # service either.
  math(EXPR BRISEL_TEST_GATEWAY_PORT "${BRISEL_TEST_UPDATE_SERVICE_PORT} - 10000")
  set(BRISEL_TELEMETRY_GATEWAY_HOST "localhost:${BRISEL_TEST_GATEWAY_PORT}"
      CACHE STRING "Host of the telemetry gateway" FORCE)
  # The same listener plays the feature-flag service.
  set(BRISEL_FEATURE_FLAG_SERVICE_HOST "localhost:${BRISEL_TEST_GATEWAY_PORT}"
      CACHE STRING "Host of the feature-flag service" FORCE)
endif()

function(_brisel_check_setting name pattern length what)
  string(LENGTH "${${name}}" _length)
  if(NOT "${${name}}" MATCHES "${pattern}" OR
     (length GREATER 0 AND NOT _length EQUAL length))
    message(FATAL_ERROR "${name} must be ${what}")
  endif()
endfunction()

foreach(_host BRISEL_UPDATE_SERVER_HOST BRISEL_CRASH_SERVICE_HOST
              BRISEL_INSTALLER_CONTENT_HOST BRISEL_FEATURE_FLAG_SERVICE_HOST
              BRISEL_TELEMETRY_GATEWAY_HOST
              BRISEL_CUP_PRODUCTION_HOST BRISEL_CUP_STAGING_HOST)
  _brisel_check_setting(${_host} "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$"
                        0 "a host name, optionally with a port")
endforeach()
_brisel_check_setting(BRISEL_TELEMETRY_GATEWAY_CREDENTIAL "^[A-Za-z0-9+/=]+$" 36
                      "36 base64 characters")
_brisel_check_setting(BRISEL_CRASH_SERVICE_PUBLIC_KEY "^[0-9a-f]+$" 32
                      "32 lowercase hexadecimal digits")
_brisel_check_setting(BRISEL_EXPERIENCE_HELPER_APP_ID "^[A-Za-z0-9{}.-]*$" 0
                      "an application id or empty")
foreach(_key BRISEL_FEATURE_FLAG_STABLE_MOBILE_KEY
             BRISEL_FEATURE_FLAG_PRERELEASE_MOBILE_KEY)
  # CMake's expressions have no counted repetition: the UUID's length is
  # checked apart.
  string(REGEX REPLACE "^[a-z]+-" "" _uuid "${${_key}}")
  string(LENGTH "${_uuid}" _uuid_length)
  if(NOT ${_key} MATCHES "^[a-z]+-[0-9a-f]+-[0-9a-f]+-[0-9a-f]+-[0-9a-f]+-[0-9a-f]+$"
     OR NOT _uuid_length EQUAL 36)
    message(FATAL_ERROR "${_key} must be a prefix word, a dash and a UUID")
  endif()
endforeach()
foreach(_key BRISEL_CUP_PRODUCTION_KEY BRISEL_CUP_STAGING_KEY
             BRISEL_CUP_DEFAULT_KEY)
  _brisel_check_setting(${_key} "^[0-9a-fA-F]+$" 182
                        "91 bytes of DER (182 hexadecimal digits)")
endforeach()
_brisel_check_setting(BRISEL_CUP_DEFAULT_PQ_KEY "^[0-9a-fA-F]+$" 2668
                      "1334 bytes of DER (2668 hexadecimal digits)")
foreach(_version BRISEL_CUP_PRODUCTION_KEY_VERSION
                 BRISEL_CUP_STAGING_KEY_VERSION BRISEL_CUP_DEFAULT_KEY_VERSION
                 BRISEL_CUP_DEFAULT_PQ_KEY_VERSION)
  _brisel_check_setting(${_version} "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?$"
                        0 "a key version from 1 to 999999999")
endforeach()
foreach(_hash BRISEL_CRX_PUBLISHER_KEY_HASH
              BRISEL_CRX_SECONDARY_PUBLISHER_KEY_HASH
              BRISEL_CRX_ALTERNATE_PUBLISHER_KEY_HASH)
  _brisel_check_setting(${_hash} "^[0-9a-fA-F]+$" 64
                        "a SHA-256 digest (64 hexadecimal digits)")
endforeach()

configure_file(${CMAKE_SOURCE_DIR}/brisel/updater/deployment_settings.h.in
               ${CMAKE_BINARY_DIR}/brisel/updater/deployment_settings.h @ONLY)
