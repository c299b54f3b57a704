#pragma once
// The answer of GET "/companies/<id>/".

#include <string>

#include <boost/describe/class.hpp>

namespace manager::data_model {

struct CompanyResponse {
  std::string id;
  std::string name;  // the company's display name

  friend bool operator==(const CompanyResponse&, const CompanyResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(CompanyResponse, (), (id, name))

}  // namespace manager::data_model
