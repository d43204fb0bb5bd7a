#pragma once
// Adds a fixed section to the corporate one-page site that the commander
// wrote at ~/Desktop/kurumsal_site/index.html. No model is involved: the
// request only picks which section (and so its title and id).
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zevo::builder {

// The title of the first section-table row whose keyword occurs in the
// lower-cased request, else "Ek İçerik".
std::string corporate_section_title(std::string_view request);
// The title lower-cased, spaces as "-", everything but letters, digits and "-" dropped.
std::string corporate_section_id(std::string_view title);
// The markup inserted for a section.
std::string corporate_section_markup(std::string_view title, std::string_view id);

// Inserts the section before the page's last "</body>" (or at its end)
// unless a section with its id is there; the reply for the user, or the
// error text. Extensions of the page are serialised.
Result<std::string> extend_corporate_website_content(std::string_view request);

}  // namespace zevo::builder
