#include "client/lookups/dnswire.hpp"

#include <ldns/ldns.h>

#include <cstdlib>
#include <limits>
#include <utility>

#include "client/support/ascii.hpp"

namespace rescheck::dnswire {

namespace {

using ascii::isDigit;

constexpr uint16_t kClassIn = 1;
constexpr size_t kMaxLabel = 63;

std::string statusText(ldns_status status) {
  return ldns_get_errorstr_by_id(status);
}

struct BufferDeleter {
  void operator()(ldns_buffer* b) const { ldns_buffer_free(b); }
};
using Buffer = std::unique_ptr<ldns_buffer, BufferDeleter>;

Buffer newBuffer() {
  return Buffer(ldns_buffer_new(LDNS_MAX_PACKETLEN));
}

std::string contents(const Buffer& b) {
  return std::string(reinterpret_cast<const char*>(ldns_buffer_begin(b.get())),
                     ldns_buffer_position(b.get()));
}

// Takes over a string that ldns allocated with malloc.
std::string adopt(char* s) {
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

void putU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xff));
}

void putU16At(std::vector<uint8_t>& out, size_t pos, uint16_t v) {
  out[pos] = static_cast<uint8_t>(v >> 8);
  out[pos + 1] = static_cast<uint8_t>(v & 0xff);
}

uint16_t getU16(std::span<const uint8_t> d, size_t pos) {
  return static_cast<uint16_t>(d[pos] << 8 | d[pos + 1]);
}

// The presentation form of a name in wire form. ldns renders names of at most
// 255 octets only, and a query may carry a longer one, so each label is handed
// to ldns as a name of its own and the pieces are joined.
std::string wireNameText(const std::vector<uint8_t>& wire) {
  if (wire.size() <= 1) return ".";
  std::string text;
  for (size_t pos = 0; wire[pos] != 0; pos += wire[pos] + 1u) {
    std::vector<uint8_t> one(wire.begin() + static_cast<ptrdiff_t>(pos),
                             wire.begin() + static_cast<ptrdiff_t>(pos + wire[pos] + 1u));
    one.push_back(0);
    ldns_rdf* rdf = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, one.size(), one.data());
    text += adopt(ldns_rdf2str(rdf));
    ldns_rdf_deep_free(rdf);
  }
  return text;
}

// Appends the wire form of a fully qualified name in presentation form and
// gives the error text, empty when the name could be written. Each label is
// written in place behind a length octet that is filled in at its dot.
std::string appendName(std::vector<uint8_t>& wire, std::string_view name) {
  const char* const notQualified = "domain name is not fully qualified";
  if (name.empty()) return notQualified;
  if (name == ".") {
    wire.push_back(0);
    return {};
  }
  // Total length is deliberately not limited: a name longer than 255 octets
  // still goes out, so the resolver's answer to it can be seen.
  size_t lengthAt = wire.size();
  wire.push_back(0);
  bool open = false;  // characters read since the last label ended
  for (size_t i = 0; i < name.size();) {
    const char c = name[i];
    if (c == '.') {
      const size_t length = wire.size() - lengthAt - 1;
      if (length == 0) return statusText(LDNS_STATUS_EMPTY_LABEL);
      if (length > kMaxLabel) return statusText(LDNS_STATUS_LABEL_OVERFLOW);
      wire[lengthAt] = static_cast<uint8_t>(length);
      lengthAt = wire.size();
      wire.push_back(0);  // after the last dot, the root label that ends the name
      open = false;
      ++i;
      continue;
    }
    open = true;
    if (c != '\\') {
      wire.push_back(static_cast<uint8_t>(c));
      ++i;
    } else if (i + 1 == name.size()) {
      return notQualified;  // the escape is never finished, let alone the label
    } else if (i + 3 < name.size() && isDigit(name[i + 1]) && isDigit(name[i + 2]) && isDigit(name[i + 3])) {
      const int value = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
      // \DDD above 255 names no octet; taking it modulo 256 or clamping it
      // would ask for a name nobody wrote, so it is refused.
      if (value > 255) return statusText(LDNS_STATUS_SYNTAX_BAD_ESCAPE);
      wire.push_back(static_cast<uint8_t>(value));
      i += 4;
    } else {
      wire.push_back(static_cast<uint8_t>(name[i + 1]));
      i += 2;
    }
  }
  if (open) return notQualified;
  return {};
}

// Skips a name in a received message without following compression pointers.
bool skipName(std::span<const uint8_t> d, size_t& pos) {
  while (pos < d.size()) {
    const uint8_t len = d[pos];
    if ((len & 0xc0) == 0xc0) {
      pos += 2;
      return pos <= d.size();
    }
    if ((len & 0xc0) != 0) return false;
    pos += len + 1u;
    if (len == 0) return true;
  }
  return false;
}

struct RrDeleter {
  void operator()(ldns_rr* rr) const { ldns_rr_free(rr); }
};
using Rr = std::unique_ptr<ldns_rr, RrDeleter>;

// A TSIG record of the additional section as ldns reads it: where its type
// and data start, how many octets of data ldns takes for it, its place in
// the list that ldns keeps of that section (every additional record but the
// EDNS ones), and the record itself.
struct AdditionalTsig {
  size_t typeAt;
  size_t dataLength;
  size_t index;
  Rr rr;
};

struct SectionScan {
  std::string error;  // an entry that ldns cannot read
  std::optional<uint16_t> lastAdditionalType;
  std::vector<AdditionalTsig> additionalTsigs;
  // Where the data ran out on an entry boundary before the counts did: the
  // section and the number of its entries that are present.
  std::optional<std::pair<size_t, uint16_t>> cut;
};

// Reads the entries one by one, as ldns itself does when it reads a message,
// so that the entries found here are the very ones it finds. ldns refuses a
// message whose header counts more entries than follow; we accept it when the
// data ends exactly where an entry ends (a reply cut short at a record
// boundary still holds whole records), and the counts of a copy handed to
// ldns are then lowered to the entries present. The walk also notes the type
// of the last additional record and keeps the additional TSIG records.
SectionScan walkSections(std::span<const uint8_t> d) {
  // ldns's names for data that ends inside an entry of each section.
  constexpr ldns_status kIncomplete[] = {
      LDNS_STATUS_WIRE_INCOMPLETE_QUESTION, LDNS_STATUS_WIRE_INCOMPLETE_ANSWER,
      LDNS_STATUS_WIRE_INCOMPLETE_AUTHORITY, LDNS_STATUS_WIRE_INCOMPLETE_ADDITIONAL};
  SectionScan scan;
  size_t pos = kHeaderSize;
  size_t additionalListed = 0;
  for (size_t section = 0; section < 4; ++section) {
    const uint16_t count = getU16(d, 4 + 2 * section);
    for (uint16_t i = 0; i < count; ++i) {
      if (pos == d.size()) {
        scan.cut.emplace(section, i);
        return scan;
      }
      const size_t at = pos;
      ldns_rr* read = nullptr;
      ldns_status status =
          ldns_wire2rr(&read, d.data(), d.size(), &pos, static_cast<ldns_pkt_section>(section));
      if (status == LDNS_STATUS_PACKET_OVERFLOW) status = kIncomplete[section];
      if (status != LDNS_STATUS_OK) {
        scan.error = statusText(status);
        return scan;
      }
      Rr rr(read);
      if (section != 3) continue;
      const auto type = static_cast<uint16_t>(ldns_rr_get_type(rr.get()));
      scan.lastAdditionalType = type;
      if (type == kTypeTsig) {
        size_t typeAt = at;
        skipName(d, typeAt);  // ldns has just read this name
        const size_t dataAt = typeAt + 10;
        if (pos - dataAt > std::numeric_limits<uint16_t>::max()) {
          scan.error = statusText(LDNS_STATUS_RDATA_OVERFLOW);
          return scan;
        }
        scan.additionalTsigs.push_back({typeAt, pos - dataAt, additionalListed, std::move(rr)});
      }
      if (type != kTypeOpt) ++additionalListed;
    }
  }
  return scan;
}

// ldns takes a TSIG record out of the additional section as it reads it,
// keeps only the last one (dropping the memory of any other) and stops
// reading the section there. So each such record is handed to ldns under a
// stand-in type that it reads as opaque data, with a data length of as many
// octets as ldns took for the TSIG record, which need not be what the record
// claims: ldns then finds every other entry where the walk found it. The
// records kept by the walk are put back in the stand-ins' places. 248 is
// unassigned, and its two octets, were a name to point at them, read the same
// as TSIG's in any message of a size a reply can have: the empty label, then
// a pointer far beyond the end. A name that points at a changed length may
// read otherwise, but where an entry starts and ends never depends on that.
constexpr uint16_t kStandInType = 248;

std::string restoreTsigs(ldns_pkt* pkt, std::vector<AdditionalTsig>& tsigs) {
  ldns_rr_list* additional = ldns_pkt_additional(pkt);
  for (AdditionalTsig& tsig : tsigs) {
    // The walk and ldns read the same entries, so the stand-in is where the
    // walk saw it; should they ever differ, the reply is refused rather than
    // shown with records out of place.
    if (tsig.index >= ldns_rr_list_rr_count(additional) ||
        ldns_rr_get_type(ldns_rr_list_rr(additional, tsig.index)) != kStandInType) {
      return "TSIG record not where it was found";
    }
    ldns_rr_free(ldns_rr_list_set_rr(additional, tsig.rr.release(), tsig.index));
  }
  return {};
}

}  // namespace

std::string fullyQualified(std::string_view name) {
  if (!name.empty() && name.back() == '.') {
    size_t backslashes = 0;
    for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 0) return std::string(name);
  }
  std::string out(name);
  out.push_back('.');
  return out;
}

Parsed<std::vector<uint8_t>> nameToWire(std::string_view name) {
  std::vector<uint8_t> wire;
  if (auto error = appendName(wire, name); !error.empty())
    return Parsed<std::vector<uint8_t>>::failure(std::move(error));
  return {std::move(wire), {}};
}

Parsed<std::vector<uint8_t>> encodeQuery(const Query& query) {
  std::vector<uint8_t> wire;
  // The wire form of a name is at most one octet longer than its text.
  wire.reserve(kHeaderSize + query.name.size() + 1 + 4);
  putU16(wire, query.id);
  putU16(wire, 0x0100);  // a standard query with recursion desired
  putU16(wire, 1);       // one question
  putU16(wire, 0);       // no answer, authority or additional records: no EDNS
  putU16(wire, 0);
  putU16(wire, 0);
  if (auto error = appendName(wire, query.name); !error.empty())
    return Parsed<std::vector<uint8_t>>::failure(std::move(error));
  putU16(wire, query.qtype);
  putU16(wire, kClassIn);
  return {std::move(wire), {}};
}

std::string queryText(const Query& query) {
  std::unique_ptr<ldns_pkt, PacketDeleter> pkt(ldns_pkt_new());
  ldns_pkt_set_id(pkt.get(), query.id);
  ldns_pkt_set_rd(pkt.get(), true);
  ldns_pkt_set_qdcount(pkt.get(), 1);
  Buffer header = newBuffer();
  ldns_pktheader2buffer_str(header.get(), pkt.get());

  // A name that cannot go out is shown as it was given: the log should still
  // say what was asked before the exchange fails on it.
  auto wire = nameToWire(query.name);
  const std::string name = wire.ok() ? wireNameText(wire.value) : query.name;
  return contents(header) + "\n\n;; QUESTION SECTION:\n;; " + name + "\t" +
         adopt(ldns_rr_class2str(static_cast<ldns_rr_class>(kClassIn))) + "\t" +
         adopt(ldns_rr_type2str(static_cast<ldns_rr_type>(query.qtype))) + "\n";
}

void PacketDeleter::operator()(ldns_struct_pkt* pkt) const {
  ldns_pkt_free(pkt);
}

uint16_t Reply::id() const {
  return ldns_pkt_id(pkt_.get());
}

std::optional<uint16_t> Reply::firstAnswerType() const {
  const ldns_rr_list* answer = ldns_pkt_answer(pkt_.get());
  if (ldns_rr_list_rr_count(answer) == 0) return std::nullopt;
  return static_cast<uint16_t>(ldns_rr_get_type(ldns_rr_list_rr(answer, 0)));
}

// Header, the EDNS pseudo-record if any, then each section that holds
// entries; ldns renders every piece. Its own whole-packet form is not used
// because it adds a query time, a date and a size that mean nothing here.
std::string Reply::text() const {
  const ldns_pkt* pkt = pkt_.get();
  Buffer out = newBuffer();
  ldns_pktheader2buffer_str(out.get(), pkt);
  ldns_buffer_printf(out.get(), "\n");
  if (ldns_pkt_edns(pkt)) {
    ldns_buffer_printf(out.get(), ";; EDNS: version %u; flags:%s ; udp: %u\n", ldns_pkt_edns_version(pkt),
                       ldns_pkt_edns_do(pkt) ? " do" : "", ldns_pkt_edns_udp_size(pkt));
    if (ldns_edns_option_list* options = ldns_pkt_edns_get_option_list(const_cast<ldns_pkt*>(pkt))) {
      ldns_edns_option_list2buffer_str(out.get(), options);
    }
  }
  const struct {
    const ldns_rr_list* list;
    const char* title;
  } sections[] = {{ldns_pkt_question(pkt), "QUESTION"},
                  {ldns_pkt_answer(pkt), "ANSWER"},
                  {ldns_pkt_authority(pkt), "AUTHORITY"},
                  {ldns_pkt_additional(pkt), "ADDITIONAL"}};
  for (const auto& section : sections) {
    const size_t count = ldns_rr_list_rr_count(section.list);
    if (count == 0) continue;
    ldns_buffer_printf(out.get(), "\n;; %s SECTION:\n", section.title);
    for (size_t i = 0; i < count; ++i) {
      // A question has no TTL or data; it is marked as a comment line.
      if (&section == &sections[0]) ldns_buffer_printf(out.get(), ";; ");
      // Each record gets a buffer of its own: ldns stops writing to a buffer
      // once it meets data it cannot render, which would cut the text short.
      Buffer line = newBuffer();
      if (ldns_rr2buffer_str(line.get(), ldns_rr_list_rr(section.list, i)) == LDNS_STATUS_OK &&
          ldns_buffer_status_ok(line.get())) {
        const std::string rendered = contents(line);
        ldns_buffer_printf(out.get(), "%s", rendered.c_str());
        if (rendered.empty() || rendered.back() != '\n') ldns_buffer_printf(out.get(), "\n");
      } else {
        ldns_buffer_printf(out.get(), "; a record whose data cannot be shown as text\n");
      }
    }
  }
  return contents(out);
}

Parsed<Reply> parseReply(std::span<const uint8_t> datagram) {
  if (datagram.size() < kHeaderSize)
    return Parsed<Reply>::failure(statusText(LDNS_STATUS_WIRE_INCOMPLETE_HEADER));
  SectionScan scan = walkSections(datagram);
  if (!scan.error.empty()) return Parsed<Reply>::failure(std::move(scan.error));
  // A copy is made only when its counts must be lowered or a TSIG record
  // stands in the additional section, which a plain reply never needs.
  std::span<const uint8_t> forLdns = datagram;
  std::vector<uint8_t> copy;
  if (scan.cut || !scan.additionalTsigs.empty()) {
    copy.assign(datagram.begin(), datagram.end());
    if (scan.cut) {
      const auto [section, present] = *scan.cut;
      putU16At(copy, 4 + 2 * section, present);
      for (size_t later = section + 1; later < 4; ++later) putU16At(copy, 4 + 2 * later, 0);
    }
    for (const AdditionalTsig& tsig : scan.additionalTsigs) {
      putU16At(copy, tsig.typeAt, kStandInType);
      putU16At(copy, tsig.typeAt + 8, static_cast<uint16_t>(tsig.dataLength));
    }
    forLdns = copy;
  }
  ldns_pkt* pkt = nullptr;
  const ldns_status status = ldns_wire2pkt(&pkt, forLdns.data(), forLdns.size());
  if (status != LDNS_STATUS_OK) return Parsed<Reply>::failure(statusText(status));
  Reply reply(pkt);
  if (auto error = restoreTsigs(pkt, scan.additionalTsigs); !error.empty())
    return Parsed<Reply>::failure(std::move(error));
  // We hold no key, so a signed reply cannot be checked and is not trusted.
  if (scan.lastAdditionalType == kTypeTsig) {
    return Parsed<Reply>::failure("reply is signed with TSIG, but no TSIG key is configured");
  }
  return {std::move(reply), {}};
}

}  // namespace rescheck::dnswire
