/*
 * Puts the licence text and an attribution notice beside an installed punctuation model. The model
 * id is parsed into a package, the package gives the folder, and two files are written there: the
 * legal code held in this file as a constant, and a notice assembled from the package's title,
 * repository and revision. Both go through one writer that refuses links and other non-regular
 * files and overwrites a regular file in place, so the step can be repeated for a folder that
 * already has them. The first failure ends the work and is returned as a sentence for the user.
 */
#include "install/punctuation_attribution.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "models/model_folders.h"
#include "models/model_pins.h"
#include "platform/files.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// Goes into the notice as the last argument of its first format call, so a reader has a link as
// well as the full text in the folder. It names the English text of version 4.0, the same version
// as kLegalCode below and as the wording of the notice; a change of licence version has to touch
// these together, or the package would state one licence and carry another.
constexpr std::string_view kLegalCodeAddress = "https://creativecommons.org/licenses/by-sa/4.0/legalcode.en";

// The plain-text legal code published by Creative Commons.
constexpr std::string_view kLegalCode = R"legal(
Attribution-ShareAlike 4.0 International

=======================================================================

Creative Commons Corporation ("Creative Commons") is not a law firm and
does not provide legal services or legal advice. Distribution of
Creative Commons public licenses does not create a lawyer-client or
other relationship. Creative Commons makes its licenses and related
information available on an "as-is" basis. Creative Commons gives no
warranties regarding its licenses, any material licensed under their
terms and conditions, or any related information. Creative Commons
disclaims all liability for damages resulting from their use to the
fullest extent possible.

Using Creative Commons Public Licenses

Creative Commons public licenses provide a standard set of terms and
conditions that creators and other rights holders may use to share
original works of authorship and other material subject to copyright
and certain other rights specified in the public license below. The
following considerations are for informational purposes only, are not
exhaustive, and do not form part of our licenses.

     Considerations for licensors: Our public licenses are
     intended for use by those authorized to give the public
     permission to use material in ways otherwise restricted by
     copyright and certain other rights. Our licenses are
     irrevocable. Licensors should read and understand the terms
     and conditions of the license they choose before applying it.
     Licensors should also secure all rights necessary before
     applying our licenses so that the public can reuse the
     material as expected. Licensors should clearly mark any
     material not subject to the license. This includes other CC-
     licensed material, or material used under an exception or
     limitation to copyright. More considerations for licensors:
    wiki.creativecommons.org/Considerations_for_licensors

     Considerations for the public: By using one of our public
     licenses, a licensor grants the public permission to use the
     licensed material under specified terms and conditions. If
     the licensor's permission is not necessary for any reason--for
     example, because of any applicable exception or limitation to
     copyright--then that use is not regulated by the license. Our
     licenses grant only permissions under copyright and certain
     other rights that a licensor has authority to grant. Use of
     the licensed material may still be restricted for other
     reasons, including because others have copyright or other
     rights in the material. A licensor may make special requests,
     such as asking that all changes be marked or described.
     Although not required by our licenses, you are encouraged to
     respect those requests where reasonable. More considerations
     for the public:
    wiki.creativecommons.org/Considerations_for_licensees

=======================================================================

Creative Commons Attribution-ShareAlike 4.0 International Public
License

By exercising the Licensed Rights (defined below), You accept and agree
to be bound by the terms and conditions of this Creative Commons
Attribution-ShareAlike 4.0 International Public License ("Public
License"). To the extent this Public License may be interpreted as a
contract, You are granted the Licensed Rights in consideration of Your
acceptance of these terms and conditions, and the Licensor grants You
such rights in consideration of benefits the Licensor receives from
making the Licensed Material available under these terms and
conditions.


Section 1 -- Definitions.

  a. Adapted Material means material subject to Copyright and Similar
     Rights that is derived from or based upon the Licensed Material
     and in which the Licensed Material is translated, altered,
     arranged, transformed, or otherwise modified in a manner requiring
     permission under the Copyright and Similar Rights held by the
     Licensor. For purposes of this Public License, where the Licensed
     Material is a musical work, performance, or sound recording,
     Adapted Material is always produced where the Licensed Material is
     synched in timed relation with a moving image.

  b. Adapter's License means the license You apply to Your Copyright
     and Similar Rights in Your contributions to Adapted Material in
     accordance with the terms and conditions of this Public License.

  c. BY-SA Compatible License means a license listed at
     creativecommons.org/compatiblelicenses, approved by Creative
     Commons as essentially the equivalent of this Public License.

  d. Copyright and Similar Rights means copyright and/or similar rights
     closely related to copyright including, without limitation,
     performance, broadcast, sound recording, and Sui Generis Database
     Rights, without regard to how the rights are labeled or
     categorized. For purposes of this Public License, the rights
     specified in Section 2(b)(1)-(2) are not Copyright and Similar
     Rights.

  e. Effective Technological Measures means those measures that, in the
     absence of proper authority, may not be circumvented under laws
     fulfilling obligations under Article 11 of the WIPO Copyright
     Treaty adopted on December 20, 1996, and/or similar international
     agreements.

  f. Exceptions and Limitations means fair use, fair dealing, and/or
     any other exception or limitation to Copyright and Similar Rights
     that applies to Your use of the Licensed Material.

  g. License Elements means the license attributes listed in the name
     of a Creative Commons Public License. The License Elements of this
     Public License are Attribution and ShareAlike.

  h. Licensed Material means the artistic or literary work, database,
     or other material to which the Licensor applied this Public
     License.

  i. Licensed Rights means the rights granted to You subject to the
     terms and conditions of this Public License, which are limited to
     all Copyright and Similar Rights that apply to Your use of the
     Licensed Material and that the Licensor has authority to license.

  j. Licensor means the individual(s) or entity(ies) granting rights
     under this Public License.

  k. Share means to provide material to the public by any means or
     process that requires permission under the Licensed Rights, such
     as reproduction, public display, public performance, distribution,
     dissemination, communication, or importation, and to make material
     available to the public including in ways that members of the
     public may access the material from a place and at a time
     individually chosen by them.

  l. Sui Generis Database Rights means rights other than copyright
     resulting from Directive 96/9/EC of the European Parliament and of
     the Council of 11 March 1996 on the legal protection of databases,
     as amended and/or succeeded, as well as other essentially
     equivalent rights anywhere in the world.

  m. You means the individual or entity exercising the Licensed Rights
     under this Public License. Your has a corresponding meaning.


Section 2 -- Scope.

  a. License grant.

       1. Subject to the terms and conditions of this Public License,
          the Licensor hereby grants You a worldwide, royalty-free,
          non-sublicensable, non-exclusive, irrevocable license to
          exercise the Licensed Rights in the Licensed Material to:

            a. reproduce and Share the Licensed Material, in whole or
               in part; and

            b. produce, reproduce, and Share Adapted Material.

       2. Exceptions and Limitations. For the avoidance of doubt, where
          Exceptions and Limitations apply to Your use, this Public
          License does not apply, and You do not need to comply with
          its terms and conditions.

       3. Term. The term of this Public License is specified in Section
          6(a).

       4. Media and formats; technical modifications allowed. The
          Licensor authorizes You to exercise the Licensed Rights in
          all media and formats whether now known or hereafter created,
          and to make technical modifications necessary to do so. The
          Licensor waives and/or agrees not to assert any right or
          authority to forbid You from making technical modifications
          necessary to exercise the Licensed Rights, including
          technical modifications necessary to circumvent Effective
          Technological Measures. For purposes of this Public License,
          simply making modifications authorized by this Section 2(a)
          (4) never produces Adapted Material.

       5. Downstream recipients.

            a. Offer from the Licensor -- Licensed Material. Every
               recipient of the Licensed Material automatically
               receives an offer from the Licensor to exercise the
               Licensed Rights under the terms and conditions of this
               Public License.

            b. Additional offer from the Licensor -- Adapted Material.
               Every recipient of Adapted Material from You
               automatically receives an offer from the Licensor to
               exercise the Licensed Rights in the Adapted Material
               under the conditions of the Adapter's License You apply.

            c. No downstream restrictions. You may not offer or impose
               any additional or different terms or conditions on, or
               apply any Effective Technological Measures to, the
               Licensed Material if doing so restricts exercise of the
               Licensed Rights by any recipient of the Licensed
               Material.

       6. No endorsement. Nothing in this Public License constitutes or
          may be construed as permission to assert or imply that You
          are, or that Your use of the Licensed Material is, connected
          with, or sponsored, endorsed, or granted official status by,
          the Licensor or others designated to receive attribution as
          provided in Section 3(a)(1)(A)(i).

  b. Other rights.

       1. Moral rights, such as the right of integrity, are not
          licensed under this Public License, nor are publicity,
          privacy, and/or other similar personality rights; however, to
          the extent possible, the Licensor waives and/or agrees not to
          assert any such rights held by the Licensor to the limited
          extent necessary to allow You to exercise the Licensed
          Rights, but not otherwise.

       2. Patent and trademark rights are not licensed under this
          Public License.

       3. To the extent possible, the Licensor waives any right to
          collect royalties from You for the exercise of the Licensed
          Rights, whether directly or through a collecting society
          under any voluntary or waivable statutory or compulsory
          licensing scheme. In all other cases the Licensor expressly
          reserves any right to collect such royalties.


Section 3 -- License Conditions.

Your exercise of the Licensed Rights is expressly made subject to the
following conditions.

  a. Attribution.

       1. If You Share the Licensed Material (including in modified
          form), You must:

            a. retain the following if it is supplied by the Licensor
               with the Licensed Material:

                 i. identification of the creator(s) of the Licensed
                    Material and any others designated to receive
                    attribution, in any reasonable manner requested by
                    the Licensor (including by pseudonym if
                    designated);

                ii. a copyright notice;

               iii. a notice that refers to this Public License;

                iv. a notice that refers to the disclaimer of
                    warranties;

                 v. a URI or hyperlink to the Licensed Material to the
                    extent reasonably practicable;

            b. indicate if You modified the Licensed Material and
               retain an indication of any previous modifications; and

            c. indicate the Licensed Material is licensed under this
               Public License, and include the text of, or the URI or
               hyperlink to, this Public License.

       2. You may satisfy the conditions in Section 3(a)(1) in any
          reasonable manner based on the medium, means, and context in
          which You Share the Licensed Material. For example, it may be
          reasonable to satisfy the conditions by providing a URI or
          hyperlink to a resource that includes the required
          information.

       3. If requested by the Licensor, You must remove any of the
          information required by Section 3(a)(1)(A) to the extent
          reasonably practicable.

  b. ShareAlike.

     In addition to the conditions in Section 3(a), if You Share
     Adapted Material You produce, the following conditions also apply.

       1. The Adapter's License You apply must be a Creative Commons
          license with the same License Elements, this version or
          later, or a BY-SA Compatible License.

       2. You must include the text of, or the URI or hyperlink to, the
          Adapter's License You apply. You may satisfy this condition
          in any reasonable manner based on the medium, means, and
          context in which You Share Adapted Material.

       3. You may not offer or impose any additional or different terms
          or conditions on, or apply any Effective Technological
          Measures to, Adapted Material that restrict exercise of the
          rights granted under the Adapter's License You apply.


Section 4 -- Sui Generis Database Rights.

Where the Licensed Rights include Sui Generis Database Rights that
apply to Your use of the Licensed Material:

  a. for the avoidance of doubt, Section 2(a)(1) grants You the right
     to extract, reuse, reproduce, and Share all or a substantial
     portion of the contents of the database;

  b. if You include all or a substantial portion of the database
     contents in a database in which You have Sui Generis Database
     Rights, then the database in which You have Sui Generis Database
     Rights (but not its individual contents) is Adapted Material,
     including for purposes of Section 3(b); and

  c. You must comply with the conditions in Section 3(a) if You Share
     all or a substantial portion of the contents of the database.

For the avoidance of doubt, this Section 4 supplements and does not
replace Your obligations under this Public License where the Licensed
Rights include other Copyright and Similar Rights.


Section 5 -- Disclaimer of Warranties and Limitation of Liability.

  a. UNLESS OTHERWISE SEPARATELY UNDERTAKEN BY THE LICENSOR, TO THE
     EXTENT POSSIBLE, THE LICENSOR OFFERS THE LICENSED MATERIAL AS-IS
     AND AS-AVAILABLE, AND MAKES NO REPRESENTATIONS OR WARRANTIES OF
     ANY KIND CONCERNING THE LICENSED MATERIAL, WHETHER EXPRESS,
     IMPLIED, STATUTORY, OR OTHER. THIS INCLUDES, WITHOUT LIMITATION,
     WARRANTIES OF TITLE, MERCHANTABILITY, FITNESS FOR A PARTICULAR
     PURPOSE, NON-INFRINGEMENT, ABSENCE OF LATENT OR OTHER DEFECTS,
     ACCURACY, OR THE PRESENCE OR ABSENCE OF ERRORS, WHETHER OR NOT
     KNOWN OR DISCOVERABLE. WHERE DISCLAIMERS OF WARRANTIES ARE NOT
     ALLOWED IN FULL OR IN PART, THIS DISCLAIMER MAY NOT APPLY TO YOU.

  b. TO THE EXTENT POSSIBLE, IN NO EVENT WILL THE LICENSOR BE LIABLE
     TO YOU ON ANY LEGAL THEORY (INCLUDING, WITHOUT LIMITATION,
     NEGLIGENCE) OR OTHERWISE FOR ANY DIRECT, SPECIAL, INDIRECT,
     INCIDENTAL, CONSEQUENTIAL, PUNITIVE, EXEMPLARY, OR OTHER LOSSES,
     COSTS, EXPENSES, OR DAMAGES ARISING OUT OF THIS PUBLIC LICENSE OR
     USE OF THE LICENSED MATERIAL, EVEN IF THE LICENSOR HAS BEEN
     ADVISED OF THE POSSIBILITY OF SUCH LOSSES, COSTS, EXPENSES, OR
     DAMAGES. WHERE A LIMITATION OF LIABILITY IS NOT ALLOWED IN FULL OR
     IN PART, THIS LIMITATION MAY NOT APPLY TO YOU.

  c. The disclaimer of warranties and limitation of liability provided
     above shall be interpreted in a manner that, to the extent
     possible, most closely approximates an absolute disclaimer and
     waiver of all liability.


Section 6 -- Term and Termination.

  a. This Public License applies for the term of the Copyright and
     Similar Rights licensed here. However, if You fail to comply with
     this Public License, then Your rights under this Public License
     terminate automatically.

  b. Where Your right to use the Licensed Material has terminated under
     Section 6(a), it reinstates:

       1. automatically as of the date the violation is cured, provided
          it is cured within 30 days of Your discovery of the
          violation; or

       2. upon express reinstatement by the Licensor.

     For the avoidance of doubt, this Section 6(b) does not affect any
     right the Licensor may have to seek remedies for Your violations
     of this Public License.

  c. For the avoidance of doubt, the Licensor may also offer the
     Licensed Material under separate terms or conditions or stop
     distributing the Licensed Material at any time; however, doing so
     will not terminate this Public License.

  d. Sections 1, 5, 6, 7, and 8 survive termination of this Public
     License.


Section 7 -- Other Terms and Conditions.

  a. The Licensor shall not be bound by any additional or different
     terms or conditions communicated by You unless expressly agreed.

  b. Any arrangements, understandings, or agreements regarding the
     Licensed Material not stated herein are separate from and
     independent of the terms and conditions of this Public License.


Section 8 -- Interpretation.

  a. For the avoidance of doubt, this Public License does not, and
     shall not be interpreted to, reduce, limit, restrict, or impose
     conditions on any use of the Licensed Material that could lawfully
     be made without permission under this Public License.

  b. To the extent possible, if any provision of this Public License is
     deemed unenforceable, it shall be automatically reformed to the
     minimum extent necessary to make it enforceable. If the provision
     cannot be reformed, it shall be severed from this Public License
     without affecting the enforceability of the remaining terms and
     conditions.

  c. No term or condition of this Public License will be waived and no
     failure to comply consented to unless expressly agreed to by the
     Licensor.

  d. Nothing in this Public License constitutes or may be interpreted
     as a limitation upon, or waiver of, any privileges and immunities
     that apply to the Licensor or You, including from the legal
     processes of any jurisdiction or authority.


=======================================================================

Creative Commons is not a party to its public
licenses. Notwithstanding, Creative Commons may elect to apply one of
its public licenses to material it publishes and in those instances
will be considered the “Licensor.” The text of the Creative Commons
public licenses is dedicated to the public domain under the CC0 Public
Domain Dedication. Except for the limited purpose of indicating that
material is shared under a Creative Commons public license or as
otherwise permitted by the Creative Commons policies published at
creativecommons.org/policies, Creative Commons does not authorize the
use of the trademark "Creative Commons" or any other trademark or logo
of Creative Commons without its prior written consent including,
without limitation, in connection with any unauthorized modifications
to any of its public licenses or any other arrangements,
understandings, or agreements concerning use of licensed material. For
the avoidance of doubt, this paragraph does not form part of the
public licenses.

Creative Commons may be contacted at creativecommons.org.
)legal";

// Writes one text file below `root`, replacing what a regular file of that name held. `path` is
// where the bytes go, while `name` is used for nothing but the error sentences, which keeps the
// full path out of them. The checks run from the outside in: first the path against the root, then
// the kind of the existing entry, then the open itself. The text is written straight into the
// final file and not into a temporary one, so a failure after the open can leave an empty or
// partial file; the next call truncates it and starts from the first byte.
Result<void> write_attribution_file(const fs::path& root, const fs::path& path, std::string_view name,
                                    std::string_view text) {
  // Has to come before the open. O_NOFOLLOW concerns the last component of a path and says nothing
  // about links among the folders above it, so this call is the one step here that looks at the
  // path as a whole in relation to the root. When it fails, the function returns before a file has
  // been created or truncated.
  MURMLET_TRY_VOID(resolve_model_path(root, path));
  // Looks at the entry itself and not at what it points to; with links followed, a link to a
  // regular file would pass as a regular file. A name that has no status yet skips the body and
  // goes on to the open, where O_CREAT makes the file. A notice left by an earlier install is
  // Regular, so it passes too and is emptied by O_TRUNC. A folder or a link of that name ends the
  // call here, untouched. Any other trouble in reading the status is not reported at this point;
  // if it also stops the open, the error comes from there.
  if (auto existing = platform::file_status(path, platform::FollowLinks::No);
      existing && existing->kind != platform::FileKind::Regular) {
    return fail("Cannot write model attribution over a linked or non-file path.");
  }
  // O_NOFOLLOW keeps a link put in place after the look above from being followed.
  auto file = platform::open_path(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  if (!file) {
    // ELOOP is what open gives when O_NOFOLLOW meets a link as the last component. It is given the
    // same sentence as the check above, so the user reads one explanation whether the link was
    // there from the start or appeared between the two calls. The test must come before the
    // general message, which would otherwise show the bare system text for this case. Other
    // failures, such as a missing folder or a lack of permission, fall through to that message.
    if (file.error().code == ELOOP) return fail("Cannot write model attribution over a linked or non-file path.");
    return fail(fmt::format("Cannot retain punctuation model {}: {}", name, platform::error_text(file.error())));
  }
  // The length comes from the string view, so the bytes written are exactly those of the text,
  // with no terminating zero added. By now the old contents are gone, as O_TRUNC emptied the file
  // at the open; a full disk at this step therefore costs the earlier copy as well, and the
  // returned error tells the caller that the attribution is not complete.
  if (auto written = platform::write_all(*file, text); !written) {
    return fail(fmt::format("Cannot retain punctuation model {}: {}", name, platform::error_text(written.error())));
  }
  // Closing is a step that can fail, and its result counts: some file systems, network ones above
  // all, report a write error no earlier than at close. Without this check the function could
  // return success for a file whose contents never reached the disk.
  if (auto closed = platform::close_file(*file); !closed) {
    return fail(fmt::format("Cannot retain punctuation model {}: {}", name, platform::error_text(closed.error())));
  }
  return ok();
}

}  // namespace

// The raw literal opens with a line break, because its text starts on the line after the opening
// delimiter. Dropping that one character makes the file begin with the licence's title line; the
// line break at the end stays. Should the literal ever start on the same line as its delimiter,
// substr(1) would cut the first letter of the title instead. The view points into a constant that
// lives as long as the program, so callers may keep it without copying. The "legal" delimiter lets
// the text hold quotes and brackets without escapes.
std::string_view cc_by_sa_4_legal_code() { return kLegalCode.substr(1); }

// Builds the notice from four pieces in a fixed order: identity and licence, training labels, base
// models, then changes and sharing terms. The first is filled in from the package, the next two
// are chosen by its id, and the last is the same for both wordings. Each of the first three ends
// in an empty line, which is what separates the paragraphs; a piece added between them needs the
// same ending. Nothing is written to disk here, so the text can be produced for a package that is
// not installed.
std::string punctuation_notice(const PunctuationPackage& package) {
  // The host is taken from the pins in force at the time of the call, so the model card link
  // follows them and is not fixed in the text. It is copied into a string of its own, which keeps
  // it valid however long the object returned by current_model_pins() lives.
  const std::string hub = current_model_pins()->hosts.hub;
  // A choice between two wordings, not a lookup: an id other than V2 gets the text of the first
  // model. A further package would therefore compile without complaint and carry the first model's
  // training data and ancestry, so a new id needs its own wording in both choices below.
  const bool second = package.id == PunctuationModelId::V2;
  // The revision is passed twice, once for its own line and once for the link, because the
  // placeholders are filled strictly in order. For a repository "a/b" at revision "r1", the path
  // of the link becomes "a/b/blob/r1/README.md", so it shows the model card as it stood at the
  // named revision and not a later edit. The licence file name is spelled out in this text, while
  // the file itself is written under kPunctuationLicenceFileName; the two have to agree, or the
  // notice points to a file that is not beside it.
  std::string notice = fmt::format(
      "{}\n\n"
      "Model revision: {}\n"
      "Publisher and fine-tuning: Murmlet\n"
      "Source/model card: https://{}/{}/blob/{}/README.md\n\n"
      "The model weights are licensed under the Creative Commons Attribution-ShareAlike 4.0 International "
      "licence (CC BY-SA 4.0), {}. The full terms are in LICENSE-CC-BY-SA-4.0.txt beside this notice.\n\n",
      package.title, package.revision, hub, package.repository, package.revision, kLegalCodeAddress);
  // The two wordings differ in the transcripts they credit: V2 names two sets, the other model
  // one. Both end by saying that the exact dataset revision is not known, so that sentence has to
  // be kept in both when either is edited. The literals are of different lengths, but both decay
  // to plain character pointers, which is what allows them in one conditional expression.
  notice += second ? "Training labels: punctuation and casing derived from the Earnings-21 and Earnings-22 transcripts "
                     "(https://github.com/revdotcom/speech-datasets/tree/main/earnings21 and "
                     "https://github.com/revdotcom/speech-datasets/tree/main/earnings22). The exact dataset revision "
                     "used for training was not recorded.\n\n"
                   : "Training labels: punctuation and casing derived from the Earnings-21 transcripts "
                     "(https://github.com/revdotcom/speech-datasets/tree/main/earnings21). The exact dataset revision "
                     "used for training was not recorded.\n\n";
  // Gives the line of descent, nearest ancestor first. V2 has two steps, the earlier punctuation
  // model with its own licence and then the encoder beneath it; the other model has just the
  // encoder. The encoder is not named here: the reader is sent to the model card, whose link
  // stands in the first part of the notice, so that link has to stay for this paragraph to make
  // sense.
  notice += second ? "Base models: fine-tuned from Murmlet Punctuation (CC BY-SA 4.0), itself fine-tuned from the "
                     "pretrained encoder named on its model card, under that encoder's licence.\n\n"
                   : "Base model: fine-tuned from the pretrained encoder named on the model card, under that "
                     "encoder's licence.\n\n";
  // Shared by both packages, so what it says about fine-tuning, int8 embeddings and the ONNX
  // export has to hold for each of them; a package prepared in another way needs a wording of its
  // own. The text is appended as it stands and does not pass through fmt, so braces in it would
  // appear literally, whereas in the first piece they would be read as placeholders. It ends in a
  // single line break because no paragraph follows.
  notice +=
      "Changes: the encoder was fine-tuned as a token classifier for punctuation, casing and written forms, its "
      "embeddings were quantized to int8, and it was exported to ONNX with its tokenizer and label configuration.\n\n"
      "Sharing: you may copy and redistribute this model, and share modified versions, provided you give "
      "appropriate credit, keep this notice and the licence with it, indicate any changes, and license your "
      "modified versions under CC BY-SA 4.0 or a compatible licence.\n";
  return notice;
}

// Entry point for an id given as text. The id is turned into an enumerator before any path is
// built, and the folder is derived from that enumerator, so the caller's string itself does not
// become part of a path. The package's folder has to exist by the time of the first write: O_CREAT
// makes a missing file, but not a missing folder above it. Calling this again for the same package
// rewrites both files with the current text.
Result<void> write_punctuation_attribution(const fs::path& root, std::string_view id) {
  std::optional<PunctuationModelId> package_id = parse_punctuation_model_id(id);
  if (!package_id) return fail("Unknown punctuation model.");
  const fs::path folder = punctuation_model_dir(*package_id, root);
  // Checks the folder once before either file is touched, so a folder that is refused gets neither
  // of them. The writer then checks the full path of each file again, which also covers a change
  // made between the two writes.
  MURMLET_TRY_VOID(resolve_model_path(root, folder));
  // The licence goes first because the notice refers to it as lying beside it. If this write
  // fails, the notice is not written, so no new notice appears that points to an absent text. If
  // the second write fails, the licence stays in the folder and the caller gets the error; a
  // repeated call replaces it and tries the notice again.
  MURMLET_TRY_VOID(write_attribution_file(root, folder / kPunctuationLicenceFileName, kPunctuationLicenceFileName,
                                          cc_by_sa_4_legal_code()));
  // The notice is a temporary string passed on as a view. It lives until the end of this full
  // expression, which is after the writer has returned, so the view stays valid for the whole
  // write; the writer must not keep it beyond the call.
  return write_attribution_file(root, folder / kPunctuationNoticeFileName, kPunctuationNoticeFileName,
                                punctuation_notice(punctuation_package(*package_id)));
}

}  // namespace murmlet
