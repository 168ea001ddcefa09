"""Constants shared by the host application and the business modules."""

# Internal-credit moves: the payment method of every credit move between
# invoices, and the note markers that tell the kinds of move apart.
INTERNAL_CREDIT_PAYMENT_METHOD = "internal_credit"
PATIENT_CREDIT_APPLIED_NOTE = "[patient-credit-applied]"
PATIENT_CREDIT_USED_NOTE_PREFIX = "[patient-credit-used]"
FAMILY_CREDIT_APPLIED_NOTE_PREFIX = "[family-credit-applied]"
FAMILY_CREDIT_USED_NOTE_PREFIX = "[family-credit-used]"
INTERNAL_CREDIT_RESTORE_NOTE_PREFIX = "[credit-restored]"
INTERNAL_CREDIT_REVERSAL_NOTE_PREFIX = "[credit-reversal]"

# The exact Invoice.notes text of the invoice that holds a patient's credit.
PATIENT_CREDIT_NOTES = "[patient-credit]"

# First key of the two-key advisory lock that serialises billing of one
# treatment-plan item (second key: the item id).
TREATMENT_BILLING_LOCK_NAMESPACE = 61001

# Advisory-lock namespace of a doctor's payroll month: the first key of the
# two-key transaction lock (the second is a checksum of doctor and month).
PAYROLL_MONTH_LOCK_NAMESPACE = 740915

# First key of the two-key transaction lock that serialises writers of one
# doctor's appointment schedule (second key: the doctor's user id).
APPOINTMENT_SLOT_LOCK_NAMESPACE = 61002

# First key of the two-key advisory lock that serialises the measurement and
# use of one patient's credit (second key: the patient id).
FINANCIAL_CREDIT_LOCK_NAMESPACE = 61017

# Note prefix of a refund paid out of a patient's credit; the note continues
# with ":" and the details.
PATIENT_CREDIT_REFUND_NOTE_PREFIX = "[patient-credit-refund]"
