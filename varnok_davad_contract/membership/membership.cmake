# The membership contract: member records, roles, errors, metadata keys and records, network
# configuration.
target_sources(varnok_davad_contract PRIVATE
  membership/cluster_member.cpp membership/member_metadata.cpp membership/json_detail.cpp
  membership/text_util.cpp)
target_link_libraries(varnok_davad_contract PUBLIC varnok_util)

varnok_gtest(varnok_membership_contract_tests
  SOURCES membership/tests/cluster_member_test.cpp membership/tests/member_metadata_test.cpp
  DEPS varnok_davad_contract
  LABELS contract)
