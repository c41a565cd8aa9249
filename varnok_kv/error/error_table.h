// Generators for the KV error families. Each family is one table, one row per variant in
// declaration order:
//
//   #define MY_ERRORS(X, D)
//     X(D, NotImplemented, 100, "Not implemented yet", )
//     X(D, KeyNotFound, 105, "Key not found ({})", ((std::string, key)))
//
// with the variant name, its wire code, its display text (a fmt format taking the fields in
// order; families without display texts leave the third column out and use the 4-column
// generators) and its fields as a Boost.PP sequence of (type, name) pairs, empty for none. From
// the table come the variant records (struct, field list, equality), the variant list, the code
// table and the display; the JSON writer and reader and the debug form come from the records'
// field lists (varnok_davad_contract/tagged_json.h, the codec's printer).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/mp11/list.hpp>
#include <boost/mp11/utility.hpp>
#include <boost/preprocessor/arithmetic/dec.hpp>
#include <boost/preprocessor/control/if.hpp>
#include <boost/preprocessor/punctuation/comma_if.hpp>
#include <boost/preprocessor/seq/for_each_i.hpp>
#include <boost/preprocessor/tuple/elem.hpp>

#include "varnok_davad_contract/codec.h"

// A field sequence is walked with a leading placeholder element, so that an empty one works.
#define VARNOK_KV_ERROR_NOTHING(...)
#define VARNOK_KV_ERROR_EACH_FIELD(macro, data, fields) BOOST_PP_SEQ_FOR_EACH_I(macro, data, (~)fields)

#define VARNOK_KV_ERROR_FIELD_DECL_(field) BOOST_PP_TUPLE_ELEM(2, 0, field) BOOST_PP_TUPLE_ELEM(2, 1, field){};
#define VARNOK_KV_ERROR_FIELD_DECL(r, data, i, field) \
  BOOST_PP_IF(i, VARNOK_KV_ERROR_FIELD_DECL_, VARNOK_KV_ERROR_NOTHING)(field)

#define VARNOK_KV_ERROR_FIELD_NAME_(i, field) BOOST_PP_COMMA_IF(BOOST_PP_DEC(i)) BOOST_PP_TUPLE_ELEM(2, 1, field)
#define VARNOK_KV_ERROR_FIELD_NAME(r, data, i, field) \
  BOOST_PP_IF(i, VARNOK_KV_ERROR_FIELD_NAME_, VARNOK_KV_ERROR_NOTHING)(i, field)

#define VARNOK_KV_ERROR_FIELD_ARG_(object, field) , object.BOOST_PP_TUPLE_ELEM(2, 1, field)
#define VARNOK_KV_ERROR_FIELD_ARG(r, object, i, field) \
  BOOST_PP_IF(i, VARNOK_KV_ERROR_FIELD_ARG_, VARNOK_KV_ERROR_NOTHING)(object, field)

// The variant record, in the family's namespace.
#define VARNOK_KV_ERROR_STRUCT(D, Name, Code, Fields)                 \
  struct Name {                                                       \
    VARNOK_KV_ERROR_EACH_FIELD(VARNOK_KV_ERROR_FIELD_DECL, ~, Fields) \
    bool operator==(const Name&) const = default;                     \
  };                                                                  \
  VARNOK_RECORD(Name, (VARNOK_KV_ERROR_EACH_FIELD(VARNOK_KV_ERROR_FIELD_NAME, ~, Fields)))
#define VARNOK_KV_ERROR_STRUCT_D(D, Name, Code, Text, Fields) VARNOK_KV_ERROR_STRUCT(D, Name, Code, Fields)

// Inside the family type: the variant's name there (D is the family's namespace).
#define VARNOK_KV_ERROR_ALIAS(D, Name, Code, Fields) using Name = D::Name;
#define VARNOK_KV_ERROR_ALIAS_D(D, Name, Code, Text, Fields) using Name = D::Name;

#define VARNOK_KV_ERROR_TYPE(D, Name, Code, Fields) , D::Name
#define VARNOK_KV_ERROR_TYPE_D(D, Name, Code, Text, Fields) , D::Name
#define VARNOK_KV_ERROR_CODE(D, Name, Code, Fields) Code,
#define VARNOK_KV_ERROR_CODE_D(D, Name, Code, Text, Fields) Code,
#define VARNOK_KV_ERROR_DISPLAY_DECL
#define VARNOK_KV_ERROR_DISPLAY_DECL_D                  \
  /* The family's own display text of the variant. */ \
  std::string display() const;

// In the implementation: the display of one variant (D is the family's namespace).
#define VARNOK_KV_ERROR_DISPLAY_D(D, Name, Code, Text, Fields)                                      \
  inline std::string display_of([[maybe_unused]] const D::Name& e) {                               \
    return fmt::format(FMT_STRING(Text) VARNOK_KV_ERROR_EACH_FIELD(VARNOK_KV_ERROR_FIELD_ARG, e, Fields)); \
  }

// The family type `Family` built from `TABLE`: its variant records live in namespace `ns` (the
// family's name in snake_case) and are named inside the family too (ApiError::KeyNotFound).
// SUFFIX is empty for tables without display texts and _D for tables with them.
#define VARNOK_KV_ERROR_FAMILY(Family, ns, TABLE, SUFFIX)                                                 \
  namespace ns {                                                                                          \
  TABLE(VARNOK_KV_ERROR_STRUCT##SUFFIX, ~)                                                                \
  }                                                                                                       \
  struct Family {                                                                                         \
    TABLE(VARNOK_KV_ERROR_ALIAS##SUFFIX, ns)                                                              \
    using Variant = boost::mp11::mp_rename<                                                               \
        boost::mp11::mp_pop_front<boost::mp11::mp_list<void TABLE(VARNOK_KV_ERROR_TYPE##SUFFIX, ns)>>,     \
        std::variant>;                                                                                    \
    static constexpr std::size_t kVariantCount = std::variant_size_v<Variant>;                            \
    static constexpr std::array<std::int32_t, kVariantCount> kCodes{TABLE(VARNOK_KV_ERROR_CODE##SUFFIX, ns)}; \
                                                                                                          \
    Variant value;                                                                                        \
                                                                                                          \
    template <class V>                                                                                    \
      requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, Family>) \
    Family(V&& v) : value(std::forward<V>(v)) {} /* NOLINT: implicit on purpose */                        \
                                                                                                          \
    std::size_t index() const noexcept { return value.index(); }                                          \
    std::int32_t code() const noexcept { return kCodes[value.index()]; }                                  \
    std::string_view variant_name() const noexcept;                                                       \
    template <class V>                                                                                    \
    const V* get_if() const noexcept {                                                                    \
      return std::get_if<V>(&value);                                                                      \
    }                                                                                                     \
    /* Debug form: the variant name, then its fields in braces ("KeyNotFound { key: \"k\" }"). */        \
    std::string debug() const;                                                                            \
    /* The JSON detail: {"type":"<variant>","data":{<fields>}}, compact. Never fails. */                  \
    std::string to_json() const;                                                                          \
    void write_json(std::string& out) const;                                                              \
    /* Reads the JSON detail strictly; the error text says what failed (callers drop it). */              \
    static std::expected<Family, std::string> from_json(std::string_view json);                           \
    /* The error `json` describes, if it reads and its variant's code equals `code`. */                   \
    static std::optional<Family> from_code_and_json(std::int32_t code, std::string_view json);            \
    VARNOK_KV_ERROR_DISPLAY_DECL##SUFFIX                                                                  \
    bool operator==(const Family&) const = default;                                                       \
  };

// The out-of-line members of a family, in the implementation file.
#define VARNOK_KV_ERROR_FAMILY_IMPL(Family)                                                            \
  std::string_view Family::variant_name() const noexcept {                                             \
    return ::varnok_davad_contract::tagged_json::variant_name<Variant>(value.index());                 \
  }                                                                                                    \
  std::string Family::debug() const { return ::varnok_davad_contract::codec::debug_string(value); }    \
  void Family::write_json(std::string& out) const { ::varnok_davad_contract::tagged_json::write(out, value); } \
  std::string Family::to_json() const {                                                                \
    std::string out;                                                                                   \
    write_json(out);                                                                                   \
    return out;                                                                                        \
  }                                                                                                    \
  std::expected<Family, std::string> Family::from_json(std::string_view json) {                        \
    auto read = ::varnok_davad_contract::tagged_json::read<Variant>(json);                             \
    if (!read) return std::unexpected(std::move(read.error()));                                        \
    return Family(std::move(*read));                                                                   \
  }                                                                                                    \
  std::optional<Family> Family::from_code_and_json(std::int32_t code, std::string_view json) {         \
    auto read = from_json(json);                                                                       \
    if (!read || read->code() != code) return std::nullopt;                                            \
    return std::move(*read);                                                                           \
  }
