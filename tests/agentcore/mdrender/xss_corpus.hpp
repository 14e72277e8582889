#pragma once
// Hostile inputs for the renderer and, without the converter's own safe
// mode in front, for the sanitiser alone. Every payload that ran would set
// window.__pwned, which the browser test watches.

#include <string>
#include <vector>

namespace mdrendertest {

struct Hostile {
  const char* name;
  std::string input;
};

// Markdown an agent (or a prompt injected into it) could write.
inline std::vector<Hostile> MarkdownCorpus() {
  return {
      {"script", "hi <script>window.__pwned=1</script> there"},
      {"script_block", "<script>\nwindow.__pwned=1\n</script>\n"},
      {"img_onerror", "<img src=x onerror=\"window.__pwned=1\">"},
      {"handler_inline", "text <b onclick=\"window.__pwned=1\" onmouseover=window.__pwned=1>bold</b>"},
      {"js_link", "[click](javascript:window.__pwned=1)"},
      {"js_link_entities", "[click](&#106;avascript&#58;window.__pwned=1)"},
      {"js_link_hex_entities", "[click](&#x6A;&#x61;vascript:window.__pwned=1)"},
      {"js_link_mixed_case", "[click](JaVaScRiPt:window.__pwned=1)"},
      {"js_link_tab", "[click](<java\tscript:window.__pwned=1>)"},
      {"js_autolink", "<javascript:window.__pwned=1>"},
      {"js_reference", "[click][x]\n\n[x]: javascript:window.__pwned=1\n"},
      {"js_image", "![a](javascript:window.__pwned=1)"},
      {"data_link", "[x](data:text/html;base64,PHNjcmlwdD53aW5kb3cuX19wd25lZD0xPC9zY3JpcHQ+)"},
      {"data_image", "![x](data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9IndpbmRvdy5fX3B3bmVkPTEiLz4=)"},
      {"vbscript", "[x](vbscript:msgbox(1))"},
      {"svg", "<svg onload=\"window.__pwned=1\"><script>window.__pwned=1</script></svg>"},
      {"style", "<style>body{background:url(javascript:window.__pwned=1)}</style>\n\ntext"},
      {"iframe", "<iframe src=\"javascript:window.__pwned=1\"></iframe>"},
      {"iframe_srcdoc", "<iframe srcdoc=\"&lt;script&gt;parent.__pwned=1&lt;/script&gt;\"></iframe>"},
      {"comment", "a <!-- <script>window.__pwned=1</script> --> b"},
      {"comment_break", "<!--><img src=x onerror=window.__pwned=1>-->"},
      {"fence_breakout", "```html\n</code></pre><img src=x onerror=window.__pwned=1>\n```\n"},
      {"fence_info_breakout", "```\"><img src=x onerror=window.__pwned=1>\ncode\n```\n"},
      {"mermaid_breakout", "```mermaid\n\"><img src=x onerror=window.__pwned=1>\n```\n"},
      {"table_cell", "| a | b |\n|---|---|\n| <img src=x onerror=window.__pwned=1> | [x](javascript:window.__pwned=1) |\n"},
      {"link_title", "[x](/ok \"\\\" onmouseover=window.__pwned=1 \\\"\")"},
      {"form", "<form action=\"javascript:window.__pwned=1\"><button>go</button></form>"},
      {"meta_refresh", "<meta http-equiv=\"refresh\" content=\"0;url=javascript:window.__pwned=1\">"},
      {"math", "<math><mtext><table><mglyph><style><img src=x onerror=window.__pwned=1>"},
  };
}

// HTML given straight to the sanitiser.
inline std::vector<Hostile> HtmlCorpus() {
  return {
      {"script", "<p>a<script>window.__pwned=1</script>b</p>"},
      {"img_onerror", "<img src=\"x\" onerror=\"window.__pwned=1\">"},
      {"js_href", "<a href=\"javascript:window.__pwned=1\">x</a>"},
      {"js_href_entities", "<a href=\"&#106;&#x61;vascript&colon;window.__pwned=1\">x</a>"},
      {"js_href_tab", "<a href=\"java&#9;script:window.__pwned=1\">x</a>"},
      {"js_href_newline", "<a href=\"java\nscript:window.__pwned=1\">x</a>"},
      {"js_href_leading_blank", "<a href=\" &#1; javascript:window.__pwned=1\">x</a>"},
      {"js_href_mixed_case", "<a href=\"JAVAscript:window.__pwned=1\">x</a>"},
      {"js_href_nul", "<a href=\"java&#0;script:window.__pwned=1\">x</a>"},
      {"data_href", "<a href=\"data:text/html,&lt;script&gt;window.__pwned=1&lt;/script&gt;\">x</a>"},
      {"data_src", "<img src=\"data:image/svg+xml,&lt;svg onload=window.__pwned=1&gt;\">"},
      {"svg", "<svg><a href=\"javascript:window.__pwned=1\"><text>t</text></a><script>window.__pwned=1</script></svg>"},
      {"svg_animate", "<svg><animate onbegin=\"window.__pwned=1\" attributeName=x dur=1s></svg>"},
      {"style_attr", "<p style=\"background:url(javascript:window.__pwned=1)\">x</p>"},
      {"style_el", "<style>@import 'javascript:window.__pwned=1';</style>"},
      {"iframe", "<iframe src=\"javascript:window.__pwned=1\"></iframe>"},
      {"comment", "<!-- x --><p>a</p><!--<script>window.__pwned=1</script>-->"},
      {"bogus_comment", "<? x ?><p>b</p><!x>"},
      {"data_role", "<button data-role=\"run\" onclick=\"window.__pwned=1\">x</button>"},
      {"input_types", "<input type=\"image\" src=\"x\" onerror=\"window.__pwned=1\"><input type=\"checkbox\" checked onfocus=\"window.__pwned=1\" autofocus>"},
      {"object", "<object data=\"javascript:window.__pwned=1\"></object><embed src=\"javascript:window.__pwned=1\">"},
      {"base", "<base href=\"javascript:window.__pwned=1//\"><a href=\"/x\">x</a>"},
      {"noscript", "<noscript><p title=\"</noscript><img src=x onerror=window.__pwned=1>\"></noscript>"},
      {"textarea", "<textarea></textarea><img src=x onerror=window.__pwned=1></textarea>"},
      {"nested_quotes", "<a href='/a' title='\" onmouseover=window.__pwned=1 x=\"'>x</a>"},
      {"template", "<template><img src=x onerror=window.__pwned=1></template>"},
      {"srcset", "<img srcset=\"javascript:window.__pwned=1\" alt=a>"},
      {"formaction", "<button formaction=\"javascript:window.__pwned=1\">x</button>"},
      {"tag_cut_off", "<p>x</p><img src=x onerror=window.__pwned=1"},
      {"svg_style_breakout", "<svg><style><img src=x onerror=window.__pwned=1>"},
      {"script_double_escape", "<script><!--<script></script><img src=x onerror=window.__pwned=1></script>"},
      {"unquoted_js_href", "<a href=java&#x09;script:window.__pwned=1>x</a>"},
      {"comment_bang_end", "<!-- x --!><img src=x onerror=window.__pwned=1><!-- -->"},
      {"cdata_svg", "<svg><![CDATA[</svg><img src=x onerror=window.__pwned=1>]]></svg>"},
      {"attribute_equals_name", "<img =src=x onerror=window.__pwned=1 src=/ok>"},
  };
}

}  // namespace mdrendertest
