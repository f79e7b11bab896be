#include "app/routes_job.h"

#include <filesystem>
#include <optional>
#include <variant>

#include "app/receipts.h"
#include "app/throttle.h"
#include "app/upi.h"
#include "base/config.h"
#include "base/crypto.h"
#include "base/logging.h"
#include "core/colour_pages.h"
#include "core/job_manager.h"
#include "core/page_limits.h"
#include "core/pdf_document.h"
#include "core/preview_engine.h"
#include "core/preview_progress.h"
#include "core/pricing.h"
#include "core/print_room.h"
#include "core/qr_code.h"
#include "core/shop_settings.h"
#include "platform/system.h"

namespace tintora {
namespace {

using nlohmann::json;

const Logger LOG("app.routes_preview");

// The body as an object; anything else is a malformed request for the error handler to answer.
json object_body(const Request& req) {
  json body = req.json();
  if (!body.is_object()) throw std::invalid_argument("The request body is not a JSON object");
  return body;
}

// "job_id" as text; a missing or non-text identifier names no job.
std::string job_id_of(const json& body) {
  const auto it = body.find("job_id");
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// A selection that lists more pages than a job may print (one page 300,000 times) is refused before it
// is stored; the renderer refuses it too, for jobs that arrive by other ways.
std::optional<std::string> selection_past_limit(const json& body) {
  const auto map = body.find("selected_pages_map");
  if (map == body.end() || !map->is_object()) return std::nullopt;
  std::size_t pages = 0;
  for (const auto& [key, selection] : map->items())
    if (selection.is_array()) pages += selection.size();
  if (pages <= static_cast<std::size_t>(MAX_PAGES_PER_JOB)) return std::nullopt;
  return "The page selection lists " + std::to_string(pages) + " pages; a job may have at most " +
         std::to_string(MAX_PAGES_PER_JOB);
}

// The customer sees the file's name as they gave it (names: in file-list order), not where the shop keeps it.
std::string with_file_names(std::string message, const std::vector<std::string>& paths,
                            const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    const std::string name = i < names.size() ? names[i] : display_file_name(path);
    for (auto at = message.find(path); !path.empty() && at != std::string::npos; at = message.find(path))
      message.replace(at, path.size(), name);
  }
  return message;
}

// " (name)" for the first of the job's files that the error names, as the customer called it.
std::string failing_file_text(const std::string& message, const std::vector<std::string>& paths,
                              const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (!paths[i].empty() && message.find(paths[i]) != std::string::npos)
      return " (" + (i < names.size() ? names[i] : display_file_name(paths[i])) + ")";
  return "";
}

// The receipt's progress steps with how far the order came; an order turned away or failed shows none
// (the page says what happened instead).
json progress_steps(const std::optional<JobStatus>& status) {
  static const std::pair<const char*, const char*> STEPS[] = {
      {"received", "Received"}, {"approved", "Approved"}, {"printing", "Printing"}, {"ready", "Ready"}};
  int reached = 0;
  if (status == JobStatus::queued) reached = 1;
  if (status == JobStatus::printing) reached = 2;
  if (status == JobStatus::completed) reached = 3;
  if (status == JobStatus::failed || status == JobStatus::rejected) return json::array();
  json steps = json::array();
  for (int i = 0; i < 4; ++i)
    steps.push_back({{"key", STEPS[i].first},
                     {"label", STEPS[i].second},
                     {"done", i < reached || (i == 3 && reached == 3)},
                     {"current", i == reached}});
  return steps;
}

// The UPI block of an order that is still to be paid: the payment URI as a link and as a QR code drawn
// into the page, so a phone without JavaScript shows it too. Nothing without a UPI ID, for a currency
// other than the rupee, or when the code cannot be drawn (the page then says to pay at the counter).
json upi_block(const std::string& job_id, double cost) {
  const auto payee = upi_payee();
  const auto currency = upi_currency(get_currency());
  if (!payee || !currency) return {{"show_upi", false}};
  const std::string uri = upi_uri(payee->upi_id, payee->payee_name, cost, *currency, job_id);
  try {
    return {{"show_upi", true},
            {"upi_uri", uri},
            {"upi_id", payee->upi_id},
            {"upi_qr", "data:image/png;base64," + base64(make_qr_image(uri).png)}};
  } catch (const std::exception& e) {
    LOG.error("The UPI code of job " + job_id + " could not be drawn: " + e.what());
    return {{"show_upi", false}};
  }
}

// How the order was paid, for the customer: "in cash", "by UPI".
std::string paid_words(const std::string& mode) {
  if (mode == "CASH") return "in cash";
  if (mode == "UPI") return "by UPI";
  if (mode == "CARD") return "by card";
  if (mode == "ONLINE") return "online";
  return "";
}

// What the tracking page shows as the customer's receipt: the files with their pages, the settings and
// the amount to pay. An identifier that names no job gets no receipt; the page still renders.
json receipt_of(const std::string& job_id) {
  const auto job = get_job(job_id);
  if (!job) return {{"has_receipt", false}};
  const PrintSettings& settings = job->settings;
  const OrderSummary summary = order_summary(*job);
  json files = json::array();
  for (const OrderSummary::File& f : summary.files)
    files.push_back({{"name", f.name}, {"pages_text", f.pages_text}});
  const auto cost = settings.cost;
  const auto status = job->status;
  // Nothing chosen yet leaves the price at 0, which is no price; a job not printed costs nothing.
  const bool priced = cost.value_or(0) > 0;
  const bool turned_away = status == JobStatus::failed || status == JobStatus::rejected;
  const bool paid = job->paid_at.has_value();
  json receipt = {{"has_receipt", true},
                  {"shop_name", shown_text(get_shop_id().value_or(""))},
                  {"ordered_at", shown_text(local_time_text(job->created_at))},
                  {"ordered_at_iso", job->created_at},
                  {"steps", progress_steps(status)},
                  {"priced", priced},
                  {"show_pay", priced && !turned_away && !paid},
                  {"paid", paid},
                  // Said without the script too: a phone that runs none still learns it can come.
                  {"ready", status == JobStatus::completed},
                  {"show_paid", priced && !turned_away && paid},
                  {"paid_words", paid ? paid_words(job->payment_mode) : std::string()},
                  {"show_unpriced", !priced && !turned_away},
                  {"show_nothing", turned_away},
                  {"cost_text", format_money(cost.value_or(0), get_currency())},
                  {"files", files},
                  {"copies_text", summary.copies_text},
                  {"sides_text", summary.sides_text},
                  {"color_text", summary.color_text},
                  {"per_sheet_text", summary.per_sheet_text},
                  {"receipt_url", "/receipt/" + url_encode(job_id) + ".pdf"},
                  {"cost", format_number(settings.cost.value_or(0))},
                  {"sent", !is_unsent_order(*job)}};
  receipt.update(priced && !turned_away && !paid ? upi_block(job_id, *cost) : json{{"show_upi", false}});
  return receipt;
}

// Every answer that says an identifier names no job counts against the client (app/throttle.h).
Response missed(const Request& req, Response answer) {
  note_lookup_miss(req);
  return answer;
}

// The page's thumbnail, which the grid shows; the full-size image only opens on request.
std::string thumbnail_url(const std::string& job_id, int file_index, int page) {
  return "/preview/" + url_encode(job_id) + "/thumb/" + std::to_string(file_index) + "/" +
         std::to_string(page);
}

// A file's entry in the preview answers, with the images given. "display_name": the name the customer
// gave the file (a photo's own, not "converted.pdf"); "thumbnails": every page's thumbnail.
json file_entry(const std::string& job_id, const PreviewFile& f, const std::vector<std::string>& names,
                const std::vector<std::string>& pages) {
  json thumbnails = json::array();
  for (int p = 0; p < f.total_pages; ++p) thumbnails.push_back(thumbnail_url(job_id, f.file_index, p));
  return {{"file_index", f.file_index},
          {"file_name", f.file_name},
          {"display_name", static_cast<std::size_t>(f.file_index) < names.size()
                               ? names[f.file_index]
                               : display_file_name(f.file_name)},
          {"total_pages", f.total_pages},
          {"pages", pages},
          {"thumbnails", std::move(thumbnails)}};
}

// The first page's thumbnail is fetched while the browser still reads the page, before its script runs.
// One only: the page's load event waits for what it preloads.
constexpr std::size_t PRELOADED_THUMBNAILS = 1;

// The preview page's files before anything is rendered: each with its pages' sizes in points, so their
// places keep their shape, and the first thumbnails to fetch at once. A file past the limits or that cannot
// be opened lists nothing more: the rendering says what is wrong.
json page_outline(const std::string& job_id, const Job& job) {
  std::vector<FileOutline> outlines;
  try {
    outlines = outline_files(job.paths());
  } catch (const PageLimitError&) {
  }
  const std::vector<std::string> names = job.file_names();
  json files = json::array(), preloads = json::array();
  for (const FileOutline& o : outlines) {
    json entry = file_entry(job_id, o.file, names, {});
    json sizes = json::array();
    for (const auto& [w, h] : o.sizes)
      sizes.push_back({std::max(1, static_cast<int>(w + 0.5f)), std::max(1, static_cast<int>(h + 0.5f))});
    entry["sizes"] = std::move(sizes);
    for (int p = 0; p < o.file.total_pages && preloads.size() < PRELOADED_THUMBNAILS; ++p)
      preloads.push_back({{"url", thumbnail_url(job_id, o.file.file_index, p)}});
    files.push_back(std::move(entry));
  }
  return {{"outline", files.dump()}, {"preloads", preloads}};
}

// The pages of file_index that hold colour: those the preview found (kept for the quote), else looked at
// now unless known (the quote then finds them known). None when they cannot be looked at: the page then
// marks nothing, and a per_page quote charges colour.
json colour_page_list(const std::string& job_id, const PreviewFile& file,
                      const std::vector<std::string>& paths) {
  const int file_index = file.file_index;
  json list = json::array();
  try {
    const std::string& path = paths.at(static_cast<std::size_t>(file_index));
    if (!file.colour.empty()) remember_colour_pages(path, file.colour);
    const std::vector<bool> colour = file.colour.empty() ? colour_pages(path) : file.colour;
    for (std::size_t p = 0; p < colour.size(); ++p)
      if (colour[p]) list.push_back(p);
  } catch (const std::exception& e) {
    LOG.warning("Job " + job_id + ": the colour of file " + std::to_string(file_index) +
                " could not be looked at: " + e.what());
    list = json::array();
  }
  return list;
}

// What the customer chose when the order was last sent (or the owner since), for the preview page to
// start from when it is opened again: {} for an order never sent. "stored_at" says which stored choice
// it is, so a choice the page kept while the customer was away only counts while the job is unchanged.
json chosen_settings(const Job& job) {
  json chosen = {{"stored_at", job.updated_at}};
  if (is_unsent_order(job)) return chosen;
  const PrintSettings& s = job.settings;
  if (s.copies.value) chosen["copies"] = *s.copies.value;
  if (s.pages_per_sheet.value) chosen["pages_per_sheet"] = *s.pages_per_sheet.value;
  if (!s.duplex.empty()) chosen["duplex"] = s.duplex;
  if (!s.color_mode.empty()) chosen["color_mode"] = s.color_mode;
  if (s.selected_pages.is_object()) chosen["selected_pages_map"] = s.selected_pages;
  return chosen;
}

Response preview_page(Request& req, const RenderPage& render_page) {
  if (auto refusal = lookup_refusal(req, false)) return *refusal;
  const std::string job_id = req.param("job_id");
  const auto job = get_job(job_id);
  const Pricing prices = get_pricing();
  if (!job) {
    Response page =
        render_page("message.html", {{"title", "Job not found"},
                                     {"message",
                                      "We could not find this order. The link may be mistyped, or the order "
                                      "was removed by the shop."},
                                     {"back_url", "/"},
                                     {"back_text", "Upload your files again"}});
    page.status = 404;
    return missed(req, std::move(page));
  }
  json data = page_outline(job_id, *job);
  data.update({{"job_id", job_id},
               {"chosen", chosen_settings(*job).dump()},
               {"per_sheet_options", pages_per_sheet_options()},
               {"bw_price", format_number(prices.bw)},
               {"color_price", format_number(prices.color)},
               {"colour_pricing", colour_pricing_text(prices.colour_pricing)}});
  return render_page("preview.html", data);
}

// A digit string that fits an int, else no value.
std::optional<int> index_of(const std::string& text) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoi(text);
}

// A job whose documents the retention deleted can be neither shown nor printed: saying so beats a
// damaged-file error, or a submission that can only fail.
std::optional<Response> documents_removed(const Job& job) {
  if (!job.file_deleted) return std::nullopt;
  return json_response({{"error", "Documents removed"}, {"message", DOCUMENTS_REMOVED_MESSAGE}}, 410);
}

// One page's thumbnail, rendered when first asked for.
Response page_thumbnail_answer(Request& req) {
  if (auto refusal = lookup_refusal(req, true)) return *refusal;
  const std::string job_id = req.param("job_id");
  const auto job = get_job(job_id);
  if (!job) return missed(req, json_response({{"error", "Job not found"}}, 404));
  if (auto removed = documents_removed(*job)) return *removed;
  const std::vector<std::string> paths = job->paths();
  const auto file = index_of(req.param("file_index"));
  const auto page = index_of(req.param("page"));
  std::optional<Thumbnail> image;
  if (file && page && static_cast<std::size_t>(*file) < paths.size()) try {
      image = page_thumbnail(job_id, paths[*file], *file, *page);
    } catch (const std::runtime_error& e) {
      // The rendering of the whole preview tells the customer which file; the grid keeps its place.
      LOG.warning("Thumbnail of job " + job_id + " failed: " + e.what());
      return json_response({{"error", "The page could not be shown"}}, 500);
    }
  if (!image) return json_response({{"error", "Page not found"}}, 404);
  Response answer = file_response(image->path, image->content_type);
  answer.set_header("Cache-Control", "private, max-age=3600");
  return answer;
}

Response generate_preview(Request& req) {
  if (auto refusal = lookup_refusal(req, true)) return *refusal;
  const std::string job_id = job_id_of(object_body(req));
  const auto job = get_job(job_id);
  if (!job) return missed(req, json_response({{"error", "Job not found"}}, 404));
  if (auto removed = documents_removed(*job)) return *removed;
  const std::vector<std::string> paths = job->paths();
  const std::vector<std::string> names = job->file_names();
  std::vector<PreviewFile> previews;
  try {
    const auto tracking = preview_progress().track(job_id);
    previews = generate_previews(job_id, paths, tracking->observer());
  } catch (const PageLimitError& e) {
    return json_response({{"error", with_file_names(e.what(), paths, names)}}, 400);
  } catch (const std::runtime_error& e) {
    // A file that is missing or damaged: the customer reads which of theirs, the log why.
    LOG.error("Preview failed for job " + job_id + ": " + e.what());
    return json_response({{"error", "Internal server error"},
                          {"message", "One of your files could not be opened for its preview" +
                                          failing_file_text(e.what(), paths, names) +
                                          ". It may be damaged; please upload it again."},
                          {"type", "PreviewError"}},
                         500);
  }
  json files = json::array();
  for (const PreviewFile& f : previews) {
    json entry = file_entry(job_id, f, names, f.pages);
    entry["colour_pages"] = colour_page_list(job_id, f, paths);
    files.push_back(std::move(entry));
  }
  return json_response({{"files", files}});
}

// While /generate_preview renders a job, how far it has come: each file's entry with the images of its
// first pages that are written ("ready" of them), so the page shows them as they come. Outside a render
// (before it starts or once it ended) "rendering" is false and the page waits for /generate_preview.
Response preview_progress_answer(Request& req) {
  if (auto refusal = lookup_refusal(req, true)) return *refusal;
  const std::string job_id = req.param("job_id");
  const auto job = get_job(job_id);
  if (!job) return missed(req, json_response({{"error", "Job not found"}}, 404));
  const auto progress = preview_progress().find(job_id);
  json files = json::array();
  if (progress) {
    const std::vector<std::string> names = job->file_names();
    for (const FileProgress& p : *progress) {
      const std::vector<std::string> ready(p.file.pages.begin(), p.file.pages.begin() + p.ready);
      json entry = file_entry(job_id, p.file, names, ready);
      entry["ready"] = p.ready;
      files.push_back(std::move(entry));
    }
  }
  return json_response({{"rendering", progress.has_value()}, {"files", files}});
}

// The shop's quote for the job under the settings of body, or the answer that refuses them.
std::variant<Quote, Response> quote_of(const Job& job, const json& body) {
  const json files = job.path_list();
  auto quote = quote_settings(files, body, get_pricing(), stored_page_count, stored_page_colours);
  if (const auto* refusal = std::get_if<std::string>(&quote))
    return json_response({{"error", *refusal}}, 400);
  return std::get<Quote>(quote);
}

json quote_json(const Quote& q) {
  return {{"cost", q.cost}, {"sides", q.sides}, {"colour_sides", q.colour_sides}};
}

// What the job would cost under the settings of the body of /start_print (without "cost").
Response quote(Request& req) {
  if (auto refusal = lookup_refusal(req, true)) return *refusal;
  const json body = object_body(req);
  const auto job = get_job(job_id_of(body));
  if (!job) return missed(req, json_response({{"error", "Job not found"}}, 404));
  if (const auto refusal = selection_past_limit(body)) return json_response({{"error", *refusal}}, 400);
  auto q = quote_of(*job, body);
  if (auto* refused = std::get_if<Response>(&q)) return std::move(*refused);
  return json_response(quote_json(std::get<Quote>(q)));
}

Response start_print(Request& req, PrintRooms& rooms) {
  if (auto refusal = lookup_refusal(req, true)) return *refusal;
  json body = object_body(req);
  const std::string job_id = job_id_of(body);
  std::optional<Job> job;
  if (!job_id.empty()) {
    job = get_job(job_id);
    // The answer stays "Job submitted", but an unknown identifier still counts as a guess.
    if (!job) note_lookup_miss(req);
    const auto status = job ? job->status : std::nullopt;
    if (status == JobStatus::queued || status == JobStatus::printing || status == JobStatus::completed)
      return json_response({{"message", "Already submitted"}});
    if (job)
      if (auto removed = documents_removed(*job)) return *removed;
  }
  if (job_id.empty()) return json_response({{"error", "Missing job_id"}}, 400);
  if (const auto refusal = selection_past_limit(body)) return json_response({{"error", *refusal}}, 400);
  const auto sent = body.find("cost");
  const std::optional<double> page_cost =
      sent != body.end() && sent->is_number() ? std::optional(sent->get<double>()) : std::nullopt;
  const auto choice = read_print_choice(body);
  if (const auto* refusal = std::get_if<std::string>(&choice))
    return json_response({{"error", *refusal}}, 400);
  // An identifier that names no job is accepted as before (nothing is written; the engine drops it).
  body["cost"] = 0;
  if (job) {
    auto q = quote_of(*job, body);
    if (auto* refused = std::get_if<Response>(&q)) return std::move(*refused);
    const Quote& shop = std::get<Quote>(q);
    // The shop's figure is what is charged; the page's is kept for the record.
    if (page_cost && costs_differ(*page_cost, shop.cost))
      LOG.warning("Job " + job_id + ": the page sent the cost " + format_number(*page_cost) +
                  ", the shop's figure is " + format_number(shop.cost) + " and is the one stored");
    body["cost"] = shop.cost;
  }
  // Checked again under the job's lock: a double click must neither requeue nor change a printing job.
  const bool submitted = rooms.room_of(job_id).lifecycle().submit(job_id, [&] {
    update_job_settings(job_id, body);
    store_page_cost(job_id, page_cost);
    store_shop_cost(job_id, body["cost"].get<double>());
  });
  if (!submitted) return json_response({{"message", "Already submitted"}});
  return json_response({{"message", "Job submitted"}});
}

// The printer a job was handed to, else the one its room's settings choose for it.
std::optional<std::string> printer_of(const Job& job, const PrintRoom& room) {
  if (job.spooler_printer && !job.spooler_printer->empty()) return job.spooler_printer;
  return room.printers().for_mode(job.settings.color_mode);
}

// What the printer of a queued or printing job reports as wrong ("Paper jam, Door open"), else null:
// the customer is told the job waits for the printer instead of that it is coming out.
json printer_problem_of(const Job& job, const PrintRoom& room, const PrinterProblems& printer_problems) {
  const auto status = job.status;
  if (status != JobStatus::queued && status != JobStatus::printing) return nullptr;
  const auto printer = printer_of(job, room);
  if (!printer) return nullptr;
  const auto problems = printer_problems();
  const auto it = problems.find(*printer);
  if (it == problems.end() || it->second.empty()) return nullptr;
  std::string words;
  for (const std::string& word : it->second) words += (words.empty() ? "" : ", ") + word;
  return words;
}

Response queue_status(Request& req, PrintRooms& rooms, const PrinterProblems& printer_problems) {
  if (auto refusal = lookup_refusal(req, true)) return *refusal;
  const std::string job_id = req.param("job_id");
  const auto job = get_job(job_id);
  if (!job) return missed(req, json_response({{"error", "Job not found"}}, 404));
  PrintRoom& room = rooms.room_of(job_id);
  const auto position = room.queue().get_position(job_id);
  const auto total = room.queue().get_queue_snapshot().size();
  return json_response({{"job_id", job_id},
                        {"status", job->status ? status_text(*job->status) : ""},
                        {"position", position ? json(*position) : json(nullptr)},
                        {"jobs_ahead", position ? *position - 1 : 0},
                        {"total_jobs", total},
                        {"printer_problem", printer_problem_of(*job, room, printer_problems)},
                        {"paid", job->paid_at.has_value()},
                        {"waiting_for_print_system", room.follower().waiting_jobs().count(job_id) > 0}});
}

}  // namespace

std::vector<Route> queue_routes(PrintRooms& rooms, PrinterProblems printer_problems) {
  return {{"/queue_status/<job_id>", {"GET"}, [&rooms, printer_problems](Request& req) {
             return queue_status(req, rooms, printer_problems);
           }}};
}

std::vector<Route> preview_routes(RenderPage render_page) {
  std::filesystem::create_directories(merged_dir());
  std::filesystem::create_directories(previews_dir());
  return {
      {"/preview/<job_id>", {"GET"}, [render_page](Request& req) { return preview_page(req, render_page); }},
      {"/preview/<job_id>/progress", {"GET"}, preview_progress_answer},
      {"/preview/<job_id>/thumb/<file_index>/<page>", {"GET"}, page_thumbnail_answer},
      {"/generate_preview", {"POST"}, generate_preview},
  };
}

std::vector<Route> print_routes(PrintRooms& rooms) {
  return {{"/start_print", {"POST"}, [&rooms](Request& req) { return start_print(req, rooms); }},
          {"/api/quote", {"POST"}, quote}};
}

std::vector<Route> tracking_routes(RenderPage render_page) {
  std::vector<Route> routes{{"/track/<job_id>", {"GET"}, [render_page](Request& req) {
                               const std::string job_id = req.param("job_id");
                               json data = receipt_of(job_id);
                               data["job_id"] = job_id;
                               return render_page("track.html", data);
                             }}};
  for (Route& r : receipt_routes(render_page)) routes.push_back(std::move(r));
  return routes;
}

}  // namespace tintora
