/*
 * Maps error kinds to names and back through tables indexed by the enumerator's number, and
 * decodes both error records. TransactionError::has_index decides for encoder and decoder alike
 * whether an index byte is present. The transaction decoder reads the kind, the index and then,
 * for InstructionError, the nested record through the instruction decoder, passing the first
 * failure up.
 */
#include "sdk/transaction_error.hpp"

#include <array>

namespace kelnor {
namespace {
// Has to follow the enumerators one for one. The array size rejects a surplus name, but a missing
// one still compiles: the names after the gap shift by one and the last entry is an empty view.
constexpr std::array<std::string_view, kInstructionErrorCount> kInstructionErrorNames = {
    "GenericError", "InvalidArgument", "InvalidInstructionData", "InvalidAccountData", "AccountDataTooSmall",
    "InsufficientFunds", "IncorrectProgramId", "MissingRequiredSignature", "AccountAlreadyInitialized",
    "UninitializedAccount", "UnbalancedInstruction", "ModifiedProgramId", "ExternalAccountLamportSpend",
    "ExternalAccountDataModified", "ReadonlyLamportChange", "ReadonlyDataModified", "DuplicateAccountIndex",
    "ExecutableModified", "RentEpochModified", "NotEnoughAccountKeys", "AccountDataSizeChanged",
    "AccountNotExecutable", "AccountBorrowFailed", "AccountBorrowOutstanding", "DuplicateAccountOutOfSync",
    "Custom", "InvalidError", "ExecutableDataModified", "ExecutableLamportChange",
    "ExecutableAccountNotRentExempt", "UnsupportedProgramId", "CallDepth", "MissingAccount",
    "ReentrancyNotAllowed", "MaxSeedLengthExceeded", "InvalidSeeds", "InvalidRealloc",
    "ComputationalBudgetExceeded", "PrivilegeEscalation", "ProgramEnvironmentSetupFailure",
    "ProgramFailedToComplete", "ProgramFailedToCompile", "Immutable", "IncorrectAuthority", "BorshIoError",
    "AccountNotRentExempt", "InvalidAccountOwner", "ArithmeticOverflow", "UnsupportedSysvar", "IllegalOwner",
    "MaxAccountsDataAllocationsExceeded", "MaxAccountsExceeded", "MaxInstructionTraceLengthExceeded",
    "BuiltinProgramsMustConsumeComputeUnits",
};
constexpr std::array<std::string_view, kTransactionErrorCount> kTransactionErrorNames = {
    "AccountInUse", "AccountLoadedTwice", "AccountNotFound", "ProgramAccountNotFound",
    "InsufficientFundsForFee", "InvalidAccountForFee", "AlreadyProcessed", "BlockhashNotFound",
    "InstructionError", "CallChainTooDeep", "MissingSignatureForFee", "InvalidAccountIndex",
    "SignatureFailure", "InvalidProgramForExecution", "SanitizeFailure", "ClusterMaintenance",
    "AccountBorrowOutstanding", "WouldExceedMaxBlockCostLimit", "UnsupportedVersion", "InvalidWritableAccount",
    "WouldExceedMaxAccountCostLimit", "WouldExceedAccountDataBlockLimit", "TooManyAccountLocks",
    "InvalidRentPayingAccount", "WouldExceedMaxVoteCostLimit", "WouldExceedAccountDataTotalLimit",
    "DuplicateInstruction", "InsufficientFundsForRent", "MaxLoadedAccountsDataSizeExceeded",
    "InvalidLoadedAccountsDataSizeLimit", "ResanitizationNeeded", "ProgramExecutionTemporarilyRestricted",
    "UnbalancedTransaction", "ProgramCacheHitMaxLimit", "InvalidOpenIdSignature", "InvalidOpenIdZKSignature",
    "SessionKeyExpired", "UnsupportedProgramUpdateInBatchedTransaction", "SignatureFailureInSvm",
};

// Exact, case-sensitive linear search. The position found is the kind, so "Custom" at position 25
// yields kind 25; an unknown name gives nullopt.
template <class Kind, std::size_t N>
std::optional<Kind> find_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<Kind>(i);
  return std::nullopt;
}
}  // namespace

// The index is not checked: k has to be one of the enumerators, as a decoded kind is. The view
// refers to a string literal and stays valid for the whole run.
std::string_view name_of(InstructionErrorKind k) { return kInstructionErrorNames[static_cast<std::size_t>(k)]; }
std::string_view name_of(TransactionErrorKind k) { return kTransactionErrorNames[static_cast<std::size_t>(k)]; }

// Gives the kind only; the payload of Custom or BorshIoError is not part of the name.
std::optional<InstructionErrorKind> instruction_error_kind_from_name(std::string_view name) {
  return find_name<InstructionErrorKind>(kInstructionErrorNames, name);
}
std::optional<TransactionErrorKind> transaction_error_kind_from_name(std::string_view name) {
  return find_name<TransactionErrorKind>(kTransactionErrorNames, name);
}

// A kind listed here has one more byte after its variant index, both when encoding and when
// decoding.
bool TransactionError::has_index(TransactionErrorKind k) {
  switch (k) {
    case TransactionErrorKind::InstructionError:
    case TransactionErrorKind::DuplicateInstruction:
    case TransactionErrorKind::InsufficientFundsForRent:
    case TransactionErrorKind::ProgramExecutionTemporarilyRestricted:
    case TransactionErrorKind::SignatureFailureInSvm:
      return true;
    default:
      return false;
  }
}

}  // namespace kelnor

namespace kelnor::codec {
bool Codec<InstructionError>::decode(Reader& r, InstructionError& out) {
  // Clears payloads left from an earlier use of out, which the branches below would not touch and
  // operator== would then compare.
  out = {};
  if (!decode_value(r, out.kind)) return false;
  if (out.kind == InstructionErrorKind::Custom) return decode_value(r, out.custom);
  if (out.kind == InstructionErrorKind::BorshIoError) return decode_value(r, out.borsh_io_error);
  return true;
}

bool Codec<TransactionError>::decode(Reader& r, TransactionError& out) {
  out = {};
  if (!decode_value(r, out.kind)) return false;
  // 1A 00 00 00 03 is DuplicateInstruction for instruction 3 and ends there, while 08 00 00 00 03
  // goes on with a nested InstructionError. On failure out stays partly filled.
  if (TransactionError::has_index(out.kind) && !decode_value(r, out.index)) return false;
  if (out.kind == TransactionErrorKind::InstructionError) return decode_value(r, out.instruction_error);
  return true;
}
}  // namespace kelnor::codec
