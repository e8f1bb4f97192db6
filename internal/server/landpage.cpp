/*
 * Renders the landing page into one string and answers requests from it. NewLandingPage fills in
 * the style sheet when none is given, has appendPage write the document, and returns a handler
 * that owns the result. From then on the string is only read, so serving needs neither the
 * configuration nor any rendering. The route handler carries its own copy and passes each request
 * on to ServeHTTP.
 */
#include "internal/server/landpage.h"

#include <string_view>
#include <utility>

namespace server {
namespace {

// The built-in look. The rules come twice: the first copy is the still page,
// the second repeats it with the endless animations added and wins where both
// set a property. Hover rules stop the animation of their element, because a
// running transform animation would override the hover transform.
constexpr std::string_view defaultCSS = R"css(
		/* still page */
		body {
			margin: 0;
			padding: 0;
			min-height: 100vh;
			display: flex;
			flex-direction: column;
			align-items: center;
			justify-content: center;
			font-family: Arial, sans-serif;
			font-size: 18px;
			line-height: 1.8;
			color: #ffffff;
			background: linear-gradient(45deg, #6e7dff, #00b5e2);
			background-attachment: fixed;
		}
		h1 {
			font-size: 4.5em;
			font-weight: bold;
			color: #ffffff;
			margin: 0 0 10px 0;
			text-shadow: 2px 4px 12px rgba(0, 0, 0, 0.35);
		}
		h2 {
			font-size: 2em;
			font-weight: normal;
			color: #f0f4ff;
			margin: 20px 0 10px 0;
		}
		ul {
			list-style: none;
			padding: 0;
			margin: 50px 0;
			width: 100%;
			display: flex;
			flex-direction: column;
			align-items: center;
		}
		li {
			background: rgba(255, 255, 255, 0.15);
			border-radius: 20px;
			padding: 25px;
			margin: 15px 0;
			width: 80%;
			max-width: 600px;
			box-sizing: border-box;
			text-align: center;
			font-size: 1.6em;
			backdrop-filter: blur(10px);
			-webkit-backdrop-filter: blur(10px);
			transition: transform 0.3s ease, box-shadow 0.3s ease;
		}
		li:hover {
			transform: translateY(-5px) scale(1.05);
			box-shadow: 0 12px 30px rgba(0, 0, 0, 0.25);
		}
		a {
			display: inline-block;
			color: #ffffff;
			font-weight: bold;
			font-size: 1.5em;
			text-decoration: none;
			padding: 12px 25px;
			border-radius: 12px;
			background: rgba(255, 255, 255, 0.15);
			transition: transform 0.3s ease, background 0.3s ease;
		}
		a:hover {
			background: rgba(255, 255, 255, 0.35);
			transform: scale(1.1);
		}
		p {
			font-size: 1.5em;
			color: #e2e6ee;
			max-width: 800px;
			margin: 10px auto;
			text-align: center;
		}
		.version {
			font-size: 1.3em;
			margin-top: 50px;
		}
		button {
			font-size: 1em;
			color: #ffffff;
			border: none;
			border-radius: 12px;
			padding: 12px 25px;
			background: rgba(255, 255, 255, 0.2);
			cursor: pointer;
		}
		button:hover {
			background: rgba(255, 255, 255, 0.35);
		}
		@media (max-width: 768px) {
			h1 {
				font-size: 3.5em;
			}
			li {
				width: 90%;
				font-size: 1.4em;
			}
		}

		/* moving page: the same rules with their animations */
		body {
			margin: 0;
			padding: 0;
			min-height: 100vh;
			display: flex;
			flex-direction: column;
			align-items: center;
			justify-content: center;
			font-family: Arial, sans-serif;
			font-size: 18px;
			line-height: 1.8;
			color: #ffffff;
			background: linear-gradient(45deg, #6e7dff, #00b5e2, #6e7dff);
			background-size: 200% 200%;
			background-attachment: fixed;
			animation: sky 8s ease-in-out infinite alternate;
		}
		h1 {
			font-size: 4.5em;
			font-weight: bold;
			color: #ffffff;
			margin: 0 0 10px 0;
			text-shadow: 2px 4px 12px rgba(0, 0, 0, 0.35);
			animation: hop 3s ease-in-out infinite;
		}
		h2 {
			font-size: 2em;
			font-weight: normal;
			color: #f0f4ff;
			margin: 20px 0 10px 0;
		}
		ul {
			list-style: none;
			padding: 0;
			margin: 50px 0;
			width: 100%;
			display: flex;
			flex-direction: column;
			align-items: center;
		}
		li {
			background: rgba(255, 255, 255, 0.15);
			border-radius: 20px;
			padding: 25px;
			margin: 15px 0;
			width: 80%;
			max-width: 600px;
			box-sizing: border-box;
			text-align: center;
			font-size: 1.6em;
			backdrop-filter: blur(10px);
			-webkit-backdrop-filter: blur(10px);
			transition: transform 0.3s ease, box-shadow 0.3s ease;
			animation: drift 5s ease-in-out infinite alternate;
		}
		li:hover {
			transform: translateY(-5px) scale(1.05);
			box-shadow: 0 12px 30px rgba(0, 0, 0, 0.25);
			animation: none;
		}
		a {
			display: inline-block;
			color: #ffffff;
			font-weight: bold;
			font-size: 1.5em;
			text-decoration: none;
			padding: 12px 25px;
			border-radius: 12px;
			background: rgba(255, 255, 255, 0.15);
			transition: transform 0.3s ease, background 0.3s ease;
			animation: beat 3s ease-in-out infinite;
		}
		a:hover {
			background: rgba(255, 255, 255, 0.35);
			transform: scale(1.1);
			animation: none;
		}
		p {
			font-size: 1.5em;
			color: #e2e6ee;
			max-width: 800px;
			margin: 10px auto;
			text-align: center;
		}
		.version {
			font-size: 1.3em;
			margin-top: 50px;
		}
		button {
			font-size: 1em;
			color: #ffffff;
			border: none;
			border-radius: 12px;
			padding: 12px 25px;
			background: rgba(255, 255, 255, 0.2);
			cursor: pointer;
		}
		button:hover {
			background: rgba(255, 255, 255, 0.35);
		}
		@keyframes sky {
			0% { background-position: 0% 50%; }
			100% { background-position: 100% 50%; }
		}
		@keyframes hop {
			0%, 100% { transform: translateY(0); }
			50% { transform: translateY(-10px); }
		}
		@keyframes drift {
			0% { transform: translateY(0); }
			100% { transform: translateY(-10px); }
		}
		@keyframes beat {
			0%, 100% { transform: scale(1); }
			50% { transform: scale(1.05); }
		}
		@media (max-width: 768px) {
			h1 {
				font-size: 3.5em;
			}
			li {
				width: 90%;
				font-size: 1.4em;
			}
		}
	)css";

// Appends the document in reading order, with the name used twice, in the title and in the
// heading. Values are joined in raw, so markup in a name or link text becomes part of the page,
// and a quote in an address would end the href attribute early. The newline ahead of the doctype
// belongs to the page; the tests compare the output byte for byte.
void appendPage(std::string& out, const LandingPageConfig& c) {
  out += "\n<!DOCTYPE html>\n<html>\n<head>\n";
  out += "\t<meta charset=\"UTF-8\">\n";
  out += "\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  out += "\t<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n";
  out += "\t<title>" + c.Name + "</title>\n";
  out += "\t<style>" + c.CSS + "</style>\n";
  out += "</head>\n<body>\n";
  out += "\t<h1>" + c.Name + "</h1>\n";
  out += "\t<ul>\n";
  // Links keep the order of the configuration; with no links the list element stays, but empty.
  for (const auto& link : c.Links) {
    out += "\t\t<li><a href=\"" + link.Address + "\">" + link.Text + "</a></li>\n";
  }
  out += "\t</ul>\n";
  out += "\t<p class=\"version\">Version: " + c.Version + "</p>\n";
  out += "</body>\n</html>\n";
}

}  // namespace

// Takes the configuration by value, so filling in the style sheet below changes only this copy and
// not the caller's. The error in the result is empty on every path; callers still receive it in
// the usual form and can check it.
errors::Result<LandingPageHandler> NewLandingPage(LandingPageConfig config) {
  // A given sheet replaces the built-in one entirely; the two are never combined. The built-in
  // sheet repeats its narrow-screen block in both copies for a reason: media queries add no
  // specificity, so the second copy's plain h1 rule (4.5em) would otherwise beat the 3.5em set by
  // the first copy's block.
  if (config.CSS.empty()) config.CSS = defaultCSS;
  LandingPageHandler handler;
  appendPage(handler.landingPage, config);
  return {std::move(handler), {}};
}

void LandingPageHandler::ServeHTTP(http::ResponseWriter& w, const http::Request& r) const {
  // Compares the path alone and exactly, so "/index.html" and an empty path are refused, while "/"
  // with a query string still gets the page. Method and query are not looked at.
  if (r.path != "/") {
    http::NotFound(w, r);
    // Without this return the page would be written after the 404 answer.
    return;
  }
  // The type is set before the body is written, because headers go out ahead of the body.
  w.header().Set("Content-Type", "text/html; charset=UTF-8");
  w.Write(landingPage);
}

http::Handler LandingPageHandler::Handler() const {
  // Captures a copy of the whole handler rather than this, so the route keeps working after the
  // object it was made from is gone. Start-up relies on that: its handler is a local variable.
  return [page = *this](http::ResponseWriter& w, const http::Request& r) { page.ServeHTTP(w, r); };
}

}  // namespace server
